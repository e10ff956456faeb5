#pragma once
// TextureSource: the base of everything that yields a GL texture for a point in time (movies,
// stills, colours, cameras, Syphon input, effect-chain renderers, render targets).
//
// Threads: the render queue calls updateForTime() and bindTextureForTime() with the render
// context current. The property accessors may be called from any thread: scalar properties are
// atomics and the size accessors copy the whole size under a small lock, so a reader never sees
// half a value.
//
// Every source reports the GPU memory it holds through the notification
// "kResourceTrackerNotification" (a ResourceTrackerNotice posted synchronously on the posting
// thread, through NotificationCenter::shared()). The value is the source's total, not an increment; the
// deallocation notice tells the tracker to forget the source.

#include <epoxy/gl.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "engine/platform/MediaTime.h"
#include "engine/render/TextureSourceKinds.h"

namespace tolvane {

// A four-character code as a 32-bit number whose most significant byte is the first character:
// fourCC("RGBA") == 0x52474241.
using FourCC = uint32_t;
constexpr FourCC fourCC(const char (&code)[5]) {
  return (static_cast<FourCC>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<FourCC>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<FourCC>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<FourCC>(static_cast<unsigned char>(code[3]));
}
// The code of a source without a codec.
inline constexpr FourCC kCodecNone = fourCC("lumn");
inline constexpr FourCC kCodecRGBA = fourCC("RGBA");

// A size in pixels (width, height).
struct SizeD {
  double width = 0.0;
  double height = 0.0;
  friend bool operator==(const SizeD&, const SizeD&) = default;
};

// A rectangle in pixels: origin (x, y) and size.
struct RectD {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  SizeD size() const { return SizeD{width, height}; }
  friend bool operator==(const RectD&, const RectD&) = default;
};

// The resource tracker's notice: a source's GPU memory total, or that the source went away.
struct ResourceTrackerNotice {
  static constexpr const char* kName = "kResourceTrackerNotification";
  bool objectDeallocated = false;
  std::string id;  // the source's guid
  TextureSourceSubType subType = TextureSourceSubType::kBase;
  std::optional<uint64_t> gpuAllocBytes;  // absent in the deallocation notice
};

class TextureSource {
 public:
  // Start values: not ready, normalised coordinates, aspect 1.0, kind kBase, codec 'lumn',
  // load status kNotSet, sizes 0 x 0, internal format GL_RGBA / GL_UNSIGNED_BYTE, a fresh guid.
  TextureSource();
  virtual ~TextureSource();
  TextureSource(const TextureSource&) = delete;
  TextureSource& operator=(const TextureSource&) = delete;

  // Advances to the picture for the time; true when the picture changed. Base: false.
  // Render queue, once per frame for the source of every track.
  virtual bool updateForTime(const MediaTime& time);
  // Binds the current texture on textureUnit (GL_TEXTURE0 + n); true when a texture was bound.
  // Base: binds nothing, false. Render queue, render context current.
  virtual bool bindTextureForTime(const MediaTime& time, GLenum textureUnit);
  // Moves the source's own GL contexts to another renderer. Base: nothing.
  virtual void setRenderer(int virtualScreen);

  // The frame a start of the source shows first (its start position), decoded and waiting to be
  // made ready for drawing: its time and which start position it is (a number that changes with
  // every new start position).
  struct StartFrame {
    MediaTime time;
    uint64_t version = 0;
  };
  // The start frame to prepare, or none: none while it is not decoded yet, and once that start
  // position is prepared. Base: none. Render queue; cheap (the Scene asks every source between
  // frames).
  virtual std::optional<StartFrame> startFrameToPrepare() const;
  // One part of what the first bind of the start frame needs, made before a start asks for it:
  // the first call for a start position uploads the frame into the front slot (binding it then
  // uploads nothing), the second makes the other slot (its texture and upload buffer at the
  // picture's size, so that the next frame's upload finds it made; the frame stays in the front
  // slot). The position is prepared after that, or after a call that failed (false: the frame
  // left memory meanwhile). Reads no file. Base: true. Render queue, render context current,
  // while no active plane shows the source.
  virtual bool prepareStartFrame(const StartFrame& frame);
  // Releases every decoded frame held in memory; true when something was released. Base: false.
  virtual bool freeCPUResources();
  // Releases decoded frames that nothing references any more. Base: false. Once per frame.
  virtual bool freeUnusedData();
  // Loads another file into the same source. Base: does nothing, true.
  virtual bool replaceFile(const std::filesystem::path& file);
  // A label for log lines.
  virtual std::string description() const;

  // Posts the deallocation notice (ObjectDeallocated true, ID, SubType). Subclasses that hold
  // GPU memory call it when they go away.
  void postDeallocNotification() const;
  // Posts the allocation notice with the source's new GPU total in bytes.
  void postGPUAllocNotification(uint64_t bytes) const;

  const std::string& guid() const { return guid_; }

  bool isReadyToDraw() const { return isReadyToDraw_.load(std::memory_order_acquire); }
  void setIsReadyToDraw(bool v) { isReadyToDraw_.store(v, std::memory_order_release); }
  bool flipHorizontal() const { return flipHorizontal_.load(std::memory_order_relaxed); }
  void setFlipHorizontal(bool v) { flipHorizontal_.store(v, std::memory_order_relaxed); }
  bool flipVertical() const { return flipVertical_.load(std::memory_order_relaxed); }
  void setFlipVertical(bool v) { flipVertical_.store(v, std::memory_order_relaxed); }
  bool usesNormalizedCoords() const { return usesNormalizedCoords_.load(std::memory_order_relaxed); }
  void setUsesNormalizedCoords(bool v) { usesNormalizedCoords_.store(v, std::memory_order_relaxed); }
  bool needsAspectFit() const { return needsAspectFit_.load(std::memory_order_relaxed); }
  void setNeedsAspectFit(bool v) { needsAspectFit_.store(v, std::memory_order_relaxed); }
  bool codecSupportsAlpha() const { return codecSupportsAlpha_.load(std::memory_order_relaxed); }
  void setCodecSupportsAlpha(bool v) { codecSupportsAlpha_.store(v, std::memory_order_relaxed); }
  FourCC codecSubType() const { return codecSubType_.load(std::memory_order_relaxed); }
  void setCodecSubType(FourCC v) { codecSubType_.store(v, std::memory_order_relaxed); }
  TextureSourceSubType subType() const { return subType_.load(std::memory_order_relaxed); }
  void setSubType(TextureSourceSubType v) { subType_.store(v, std::memory_order_relaxed); }
  LoadStatus loadStatus() const { return loadStatus_.load(std::memory_order_relaxed); }
  void setLoadStatus(LoadStatus v) { loadStatus_.store(v, std::memory_order_relaxed); }
  double aspect() const { return aspect_.load(std::memory_order_relaxed); }
  void setAspect(double v) { aspect_.store(v, std::memory_order_relaxed); }

  SizeD imageSize() const;
  void setImageSize(SizeD size);
  SizeD textureSize() const;
  void setTextureSize(SizeD size);

 protected:
  // GL internal format and pixel type that a render target allocates with.
  GLint internalFormatGL_ = GL_RGBA;
  GLenum typeGL_ = GL_UNSIGNED_BYTE;

 private:
  const std::string guid_;
  std::atomic<bool> isReadyToDraw_{false};
  std::atomic<bool> flipHorizontal_{false};
  std::atomic<bool> flipVertical_{false};
  std::atomic<bool> usesNormalizedCoords_{true};
  std::atomic<bool> needsAspectFit_{false};
  std::atomic<bool> codecSupportsAlpha_{false};
  std::atomic<FourCC> codecSubType_{kCodecNone};
  std::atomic<TextureSourceSubType> subType_{TextureSourceSubType::kBase};
  std::atomic<LoadStatus> loadStatus_{LoadStatus::kNotSet};
  std::atomic<double> aspect_{1.0};
  mutable std::mutex sizeMutex_;
  SizeD imageSize_;
  SizeD textureSize_;
};

}  // namespace tolvane
