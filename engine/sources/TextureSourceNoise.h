#pragma once
// TextureSourceNoise: the moving-line test pattern. A 320 x 240 RGBA picture, transparent black
// with one opaque white vertical line at column time x 320 (so the line crosses the picture once
// during the first second), drawn on a thread of its own into two textures that it alternates.
//
// Threads: the render queue calls updateForTime() (which only queues the request on
// "NoiseGeneratorQueue-%s") and bindTextureForTime(). The drawing thread has its own GL context
// of the engine's share group; each picture is handed over with a fence that the render
// context waits on (on the GPU) before it binds the texture. Destroying the source stops and
// joins its queue and thread, which deletes the textures in its own context; the source must not
// be destroyed on its own queue.
// Failure: without a GL context the thread draws nothing and the source never becomes ready.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/platform/SerialQueue.h"
#include "engine/render/GLObjects.h"
#include "engine/render/TextureSource.h"

namespace tolvane {

class TextureSourceNoise : public TextureSource {
 public:
  static constexpr int kWidth = 320;
  static constexpr int kHeight = 240;
  // Half-width of the line, in columns.
  static constexpr double kLineHalfWidth = 3.2;
  // A picture whose drawing takes longer than this is dropped.
  static constexpr uint64_t kDrawBudgetNs = 40'000'000;

  // initWithNoiseOnParentContext: starts the queue and the drawing thread, which draws a first
  // picture for time 0. The parent context is not needed: every engine context shares objects.
  // drawBudgetNs: pictures that take longer are dropped (tests that must see every picture give
  // kNoDrawBudget).
  static constexpr uint64_t kNoDrawBudget = UINT64_MAX;
  explicit TextureSourceNoise(GLContext* parentContext = nullptr, uint64_t drawBudgetNs = kDrawBudgetNs);
  ~TextureSourceNoise() override;

  // Queues a drawing request for the time; returns false (the picture changes later).
  bool updateForTime(const MediaTime& time) override;
  // Makes the unit active and binds the front texture (bindTexture); false when not ready yet.
  bool bindTextureForTime(const MediaTime& time, GLenum textureUnit) override;
  // Binds the front texture to GL_TEXTURE_2D on the active unit, with linear filters and clamp
  // to edge; false (nothing bound) while the source is not ready.
  bool bindTexture();
  std::string description() const override;

  // Draws the picture for timeSeconds into `rgba` (kWidth x kHeight x 4 bytes, rows from the
  // top). Every row is checked against the budget: false, and the picture is to be dropped, when
  // clock::nowNs() passes startNs + budgetNs before the last row is done.
  static bool drawPicture(double timeSeconds, uint8_t* rgba, uint64_t startNs, uint64_t budgetNs = kDrawBudgetNs);

  // Drawing threads alive in the process (they end with their source).
  static int liveThreadCount();

  // Blocks until the front picture is the one drawn for `time` (uploaded and fenced), or the
  // timeout passes (false). Any thread but the drawing thread; for callers that must see a given
  // picture, such as tests. A picture dropped over its budget never arrives.
  bool waitForPicture(const MediaTime& time, std::chrono::nanoseconds timeout);

 private:
  void threadMain();
  // Draws and uploads one picture on the drawing thread; false when it was dropped.
  bool createNoiseTextureForTime(const MediaTime& time);

  std::mutex mutex_;  // guards the fields below up to the textures
  std::condition_variable wake_;
  std::condition_variable pictureShown_;  // signalled when a new front picture is published
  bool needsUpdate_ = true;
  bool stop_ = false;
  MediaTime time_ = MediaTime::zero();
  uint32_t frontBuffer_ = 0;
  uint32_t backBuffer_ = 1;
  GLuint frontName_ = 0;  // the front texture's name, for binds on the render queue
  std::optional<MediaTime> frontTime_;  // the time the front picture was drawn for
  std::shared_ptr<GLFence> frontFence_;

  const uint64_t drawBudgetNs_;

  // Owned by the drawing thread.
  GLTexture textures_[2];
  std::unique_ptr<SerialQueue> noiseGenQueue_;
  std::thread noiseGenThread_;
};

}  // namespace tolvane
