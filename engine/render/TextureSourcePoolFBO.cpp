/*
 * Keeps named render targets in fboPoolDict_ as shared pointers, plus one workingFBO_ held outside
 * the map that can trade places with a named entry. New buffers are 8-bit targets at
 * kNewBufferWidth x kNewBufferHeight, and each one's description is its name. No GL work happens
 * here: resizeToBounds only records sizes, and each target makes its objects at its next bind.
 */
#include "engine/render/TextureSourcePoolFBO.h"

#include <cmath>
#include "engine/platform/Log.h"

namespace tolvane {
namespace {

std::string tmpName(size_t index) { return stringFormat("tmp-%zu", index); }

uint32_t wholePixels(double value) {
  // NaN, infinities, zero and negative sizes give 0. Fractions are cut off, so 1919.7 gives 1919,
  // and anything at or above 2^32 - 1 becomes UINT32_MAX.
  if (!std::isfinite(value) || value <= 0.0) return 0;
  if (value >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

}  // namespace

TextureSourcePoolFBO::TextureSourcePoolFBO(uint32_t count) {
  // The starting names are "tmp-0" through "tmp-(count - 1)".
  for (uint32_t i = 0; i < count; ++i) {
    const std::string name = tmpName(i);
    fboPoolDict_.emplace(name, makeBuffer(name));
  }
}

TextureSourcePoolFBO::Buffer TextureSourcePoolFBO::makeBuffer(const std::string& name) {
  auto buffer = std::make_shared<TextureSourceFBO>(kNewBufferWidth, kNewBufferHeight, false);
  buffer->setDescription(name);
  return buffer;
}

TextureSourcePoolFBO::Buffer TextureSourcePoolFBO::getFBO(const std::string& name) const {
  auto it = fboPoolDict_.find(name);
  return it == fboPoolDict_.end() ? nullptr : it->second;
}

bool TextureSourcePoolFBO::bufferExists(const std::string& name) const {
  return fboPoolDict_.count(name) != 0;
}

TextureSourcePoolFBO::Buffer TextureSourcePoolFBO::addFBO(const std::string& name) {
  // A name already in use returns null and leaves the existing buffer in place.
  if (bufferExists(name)) return nullptr;
  Buffer buffer = makeBuffer(name);
  fboPoolDict_.emplace(name, buffer);
  return buffer;
}

void TextureSourcePoolFBO::replaceFBO(const std::string& name, Buffer buffer) {
  auto it = fboPoolDict_.find(name);
  // An unknown name does nothing, so replaceFBO never adds an entry; a null buffer removes the
  // entry instead.
  if (it == fboPoolDict_.end()) return;
  if (buffer)
    it->second = std::move(buffer);
  else
    fboPoolDict_.erase(it);
}

TextureSourcePoolFBO::Buffer TextureSourcePoolFBO::swapFBONamed(const std::string& name, Buffer buffer) {
  // Unlike replaceFBO, this also works when the name is absent: the buffer is added and null is
  // returned.
  Buffer previous = removeFBO(name);
  if (buffer) fboPoolDict_.emplace(name, std::move(buffer));
  return previous;
}

void TextureSourcePoolFBO::swapWorkingFBOWith(const std::string& name) {
  Buffer working = std::move(workingFBO_);
  // Example: with working A and "out" holding B, afterwards "out" holds A and the working buffer
  // is B. If "out" is absent, A is added under it and the working buffer becomes null.
  workingFBO_ = swapFBONamed(name, std::move(working));
}

void TextureSourcePoolFBO::renameFBO(const std::string& oldName, const std::string& newName) {
  if (oldName == newName) return;
  Buffer buffer = removeFBO(oldName);
  if (!buffer) return;
  // operator[] replaces any buffer already stored under newName, releasing the pool's reference to
  // it. The description keeps the old name.
  fboPoolDict_[newName] = std::move(buffer);
}

void TextureSourcePoolFBO::renameSetTo(const std::vector<std::string>& names) {
  std::vector<Buffer> buffers;
  buffers.reserve(fboPoolDict_.size());
  // Names are handed out in the dictionary's iteration order.
  for (auto& [name, buffer] : fboPoolDict_) buffers.push_back(std::move(buffer));
  fboPoolDict_.clear();
  for (size_t i = 0; i < buffers.size(); ++i) {
    // Buffers beyond the end of names get "tmp-" plus their position.
    std::string name = i < names.size() ? names[i] : tmpName(i);
    // A repeated name would drop a buffer: the later one gets the first free "tmp-" name from
    // its position on instead.
    for (size_t k = i; fboPoolDict_.count(name) != 0; ++k) name = tmpName(k);
    buffers[i]->setDescription(name);
    fboPoolDict_.emplace(std::move(name), std::move(buffers[i]));
  }
}

void TextureSourcePoolFBO::resizeToBounds(const RectD& bounds) {
  const uint32_t width = wholePixels(bounds.width);
  const uint32_t height = wholePixels(bounds.height);
  // Every buffer is forced to rebuild, even one already at this size, and each posts its total
  // again.
  for (auto& [name, buffer] : fboPoolDict_) buffer->resizeWithWidth(width, height, true);
}

TextureSourcePoolFBO::Buffer TextureSourcePoolFBO::removeFBO(const std::string& name) {
  auto it = fboPoolDict_.find(name);
  if (it == fboPoolDict_.end()) return nullptr;
  Buffer buffer = std::move(it->second);
  fboPoolDict_.erase(it);
  return buffer;
}

std::vector<std::string> TextureSourcePoolFBO::names() const {
  std::vector<std::string> out;
  out.reserve(fboPoolDict_.size());
  for (const auto& [name, buffer] : fboPoolDict_) out.push_back(name);
  return out;
}

}  // namespace tolvane
