#pragma once
// What the Scene needs of frame sharing, as interfaces and makers it is handed: a named server
// that publishes GL textures to other applications (the master output and each track's output),
// and a texture source that shows what another application publishes (a "SYPHON:///" address).
// The sharing back end implements both (engine/sharing: SharedTextureServer.h,
// TextureSourceSyphonInput.h); the application hands the Scene the makers; tests use doubles.
// Kept in the render layer so that the Scene and the sharing back end both build on it without
// either including the other.
//
// Threads: a server is made on the render queue for the context it will publish with and is then
// used on that context's thread only (the master server: the window context on the display
// thread). Dropping the last reference stops the server. An input source is made on the render
// queue and used there like any texture source.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/render/TextureSource.h"

namespace tolvane {

class GLContext;
struct DeviceState;

class SyphonServerExt {
 public:
  virtual ~SyphonServerExt() = default;
  virtual std::string name() const = 0;
  virtual void setName(const std::string& name) = 0;
  // Publishes the region (x, y, width, height) of a 2D texture of the given size. flipped: the
  // texture holds the picture upside down in GL's terms (its top in row 0, as the engine's render
  // targets hold the picture the window shows); otherwise its top is its last row. Receivers get
  // the picture the right way up either way. The texture's context is current on the calling
  // thread.
  virtual void publishFrameTexture(uint32_t texture, int32_t x, int32_t y, int32_t width, int32_t height,
                                   int32_t textureWidth, int32_t textureHeight, bool flipped) = 0;
  // Draws the source (its frame for the state's position) into a frame of the source's texture
  // size with plane scale (aspect, 1 when flipped else -1, 1) and publishes that frame. Nothing
  // without a source. Render queue, render context current.
  virtual void publishTextureSource(const std::shared_ptr<TextureSource>& source,
                                    const std::shared_ptr<DeviceState>& state, bool flipped, float aspect) = 0;

  // The picture size last published from a texture source (0 × 0 before). Any thread.
  SizeD currentSize() const {
    std::lock_guard lock(sizeMutex_);
    return currentSize_;
  }
  void setCurrentSize(SizeD size) {
    std::lock_guard lock(sizeMutex_);
    currentSize_ = size;
  }

 private:
  mutable std::mutex sizeMutex_;
  SizeD currentSize_;
};

// Makes a server with a name; nullptr when sharing is not available (the maker logs why).
using SyphonServerFactory = std::function<std::shared_ptr<SyphonServerExt>(const std::string& name)>;

// Makes the texture source of a frame-sharing address ("SYPHON:///app;name[;uuid]") on the
// render queue, for the render context; it never reads a file. nullptr when it cannot.
using SyphonInputFactory =
    std::function<std::shared_ptr<TextureSource>(const std::string& address, GLContext* renderContext)>;

}  // namespace tolvane
