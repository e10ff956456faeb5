#pragma once
// TextureSourcePoolFBO: a named set of render targets plus one working target outside the set.
// The effect chains keep their temporary and persistent buffers in pools, so that passes reuse
// buffers by name from frame to frame instead of allocating new ones. New buffers are 8-bit
// targets of 640 x 360 (their GL objects are made at their first bind).
//
// Threads: the render queue only; no locks. Buffers are shared: a caller may keep a buffer it
// got from the pool, and a buffer lives as long as its last owner.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/render/TextureSourceFBO.h"

namespace tolvane {

class TextureSourcePoolFBO {
 public:
  using Buffer = std::shared_ptr<TextureSourceFBO>;
  static constexpr uint32_t kNewBufferWidth = 640;
  static constexpr uint32_t kNewBufferHeight = 360;

  // An empty pool without a working buffer.
  TextureSourcePoolFBO() = default;
  // initWithCount:: `count` new buffers named "tmp-0" ... "tmp-<count-1>".
  explicit TextureSourcePoolFBO(uint32_t count);

  Buffer getFBO(const std::string& name) const;
  bool bufferExists(const std::string& name) const;
  // A new buffer under a free name; nullptr (pool unchanged) when the name is taken.
  Buffer addFBO(const std::string& name);
  // Puts the buffer in place of the named one; nothing when the name is absent.
  void replaceFBO(const std::string& name, Buffer buffer);
  // Stores the buffer under the name (a null buffer removes the name) and returns the buffer
  // that was there, or nullptr.
  Buffer swapFBONamed(const std::string& name, Buffer buffer);
  // The working buffer takes the named place and the buffer that was there becomes the working
  // buffer.
  void swapWorkingFBOWith(const std::string& name);
  // Moves the buffer to the new name (replacing a buffer of that name); nothing when the old
  // name is absent.
  void renameFBO(const std::string& oldName, const std::string& newName);
  // Re-keys the whole set: the buffers, in the set's order, get the names in order; a buffer past
  // the end of the list is named "tmp-<position>". A name given twice would drop a buffer: the
  // later buffer gets the first free "tmp-<n>" from its position on. Each buffer's description
  // becomes its name. Callers treat the buffers as interchangeable.
  void renameSetTo(const std::vector<std::string>& names);
  // Resizes every buffer of the set (not the working buffer) to the rectangle's size, truncated
  // to whole pixels (negative or non-finite sizes become 0), with a forced rebuild.
  void resizeToBounds(const RectD& bounds);
  // Removes the named buffer from the set and returns it (nullptr when absent).
  Buffer removeFBO(const std::string& name);

  const Buffer& workingFBO() const { return workingFBO_; }
  void setWorkingFBO(Buffer buffer) { workingFBO_ = std::move(buffer); }

  size_t size() const { return fboPoolDict_.size(); }
  std::vector<std::string> names() const;

 private:
  static Buffer makeBuffer(const std::string& name);

  std::map<std::string, Buffer> fboPoolDict_;
  Buffer workingFBO_;
};

}  // namespace tolvane
