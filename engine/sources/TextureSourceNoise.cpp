/*
 * Draws the moving-line test pattern on a thread of its own, with its own GL context, and hands
 * each picture to the render queue through two alternating textures. updateForTime queues an item
 * that stores the newest time and sets needsUpdate_ under mutex_, then wakes the thread.
 * threadMain draws that time with drawPicture, uploads it into the back texture, inserts a fence,
 * and under the same mutex swaps front and back and publishes the front name, fence and time.
 * bindTexture copies those under the lock and waits on the fence before binding.
 */
#include "engine/sources/TextureSourceNoise.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/platform/Clock.h"
#include "engine/platform/Log.h"
#include "engine/render/GLState.h"

namespace tolvane {
namespace {

// Counts threads from entry to exit of threadMain, including those that found no GL context.
std::atomic<int> gLiveThreads{0};

}  // namespace

TextureSourceNoise::TextureSourceNoise(GLContext*, uint64_t drawBudgetNs) : drawBudgetNs_(drawBudgetNs) {
  setSubType(TextureSourceSubType::kNoise);
  setCodecSubType(kCodecRGBA);
  setCodecSupportsAlpha(true);
  setAspect(1.0);
  noiseGenQueue_ = std::make_unique<SerialQueue>(stringFormat("NoiseGeneratorQueue-%s", description().c_str()), 64);
  // needsUpdate_ starts true and time_ at zero, so the thread draws a picture for time 0 without
  // any request.
  noiseGenThread_ = std::thread([this] { threadMain(); });
}

TextureSourceNoise::~TextureSourceNoise() {
  // The queue first: no request may reach the thread once it is told to stop.
  noiseGenQueue_.reset();
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (noiseGenThread_.joinable()) noiseGenThread_.join();
}

std::string TextureSourceNoise::description() const { return stringFormat("noise %s", guid().c_str()); }

int TextureSourceNoise::liveThreadCount() { return gLiveThreads.load(); }

bool TextureSourceNoise::waitForPicture(const MediaTime& time, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  // True at once when the front picture already has this time; otherwise it waits for a publish,
  // which notifies pictureShown_.
  return pictureShown_.wait_for(lock, timeout, [&] { return frontTime_ == time; });
}

bool TextureSourceNoise::updateForTime(const MediaTime& time) {
  // A full queue means the thread is far behind; the newest request is the one that matters and
  // the next frame sends another, so a dropped one needs no log.
  noiseGenQueue_->async([this, time] {
    {
      std::lock_guard lock(mutex_);
      needsUpdate_ = true;
      time_ = time;
    }
    wake_.notify_one();
  });
  return false;
}

bool TextureSourceNoise::bindTextureForTime(const MediaTime&, GLenum textureUnit) {
  glActiveTexture(textureUnit);
  return bindTexture();
}

bool TextureSourceNoise::bindTexture() {
  GLuint name = 0;
  std::shared_ptr<GLFence> fence;
  {
    std::lock_guard lock(mutex_);
    // Readiness is set only by the first published picture, so nothing binds before a texture has
    // content.
    if (!isReadyToDraw()) return false;
    name = frontName_;
    fence = frontFence_;
  }
  // The render context's GPU waits until the drawing context's upload has finished; the CPU does
  // not block here.
  if (fence) fence->waitOnGPU();
  glBindTexture(GL_TEXTURE_2D, name);
  setLinearClampSampling();
  return true;
}

bool TextureSourceNoise::drawPicture(double timeSeconds, uint8_t* rgba, uint64_t startNs, uint64_t budgetNs) {
  // At 0.5 s the line is centred on column 160: first = ceil(156.8) = 157, last = floor(163.2) =
  // 163, so 7 white columns. A non-finite time, or one far outside 0..1 s, leaves first > last and
  // the picture stays empty.
  const double lineColumn = timeSeconds * kWidth;
  std::memset(rgba, 0, static_cast<size_t>(kWidth) * kHeight * 4);
  // The line's columns are the same in every row.
  int first = kWidth, last = -1;
  if (std::isfinite(lineColumn)) {
    first = static_cast<int>(std::ceil(std::max(0.0, lineColumn - kLineHalfWidth)));
    last = static_cast<int>(std::floor(std::min(static_cast<double>(kWidth - 1), lineColumn + kLineHalfWidth)));
  }
  for (int y = 0; y < kHeight; ++y) {
    if (first <= last) std::memset(rgba + (static_cast<size_t>(y) * kWidth + first) * 4, 0xFF, static_cast<size_t>(last - first + 1) * 4);
    // The budget is checked after each row, so a late picture is noticed within one row.
    if (clock::nowNs() - startNs > budgetNs) return false;
  }
  return true;
}

void TextureSourceNoise::threadMain() {
  ++gLiveThreads;
  std::unique_ptr<GLContext> context = GLContext::create(stringFormat("NoiseGenerator-%s", guid().c_str()));
  if (!context || !context->makeCurrent()) {
    LogFormat("%s: no GL context, the test pattern stays empty", description().c_str());
    context.reset();
  } else {
    glDisable(GL_BLEND);
    for (GLTexture& texture : textures_) {
      texture = GLTexture::generate();
      glBindTexture(GL_TEXTURE_2D, texture.name());
      setLinearClampSampling();
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    postGPUAllocNotification(2ull * kWidth * kHeight * 4);
  }

  std::unique_lock lock(mutex_);
  // Only the newest time is drawn: requests arriving during a draw overwrite time_, and the lock
  // is released while drawing so that requests and binds do not wait for it.
  while (true) {
    wake_.wait(lock, [this] { return stop_ || needsUpdate_; });
    if (stop_) break;
    const MediaTime time = time_;
    needsUpdate_ = false;
    lock.unlock();
    // Without a context, requests are consumed but nothing is drawn, so the source never becomes
    // ready.
    if (context) createNoiseTextureForTime(time);
    lock.lock();
  }
  lock.unlock();

  if (context) {
    {
      std::lock_guard guard(mutex_);
      frontFence_.reset();
      frontName_ = 0;
      frontTime_.reset();
    }
    for (GLTexture& texture : textures_) texture.reset();
    postDeallocNotification();
    context.reset();
  }
  --gLiveThreads;
}

bool TextureSourceNoise::createNoiseTextureForTime(const MediaTime& time) {
  const uint64_t startNs = clock::nowNs();
  setAspect(1.0);
  static thread_local std::vector<uint8_t> picture;
  picture.resize(static_cast<size_t>(kWidth) * kHeight * 4);
  // A non-numeric time draws as 0 seconds.
  const double seconds = time.isNumeric() ? time.seconds() : 0.0;
  // A dropped picture leaves both textures and the published front unchanged.
  if (!drawPicture(seconds, picture.data(), startNs, drawBudgetNs_)) return false;

  uint32_t back;
  {
    std::lock_guard lock(mutex_);
    back = backBuffer_;
  }
  glBindTexture(GL_TEXTURE_2D, textures_[back].name());
  setLinearClampSampling();
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, picture.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  auto fence = std::make_shared<GLFence>(GLFence::insert());  // also flushes

  std::lock_guard lock(mutex_);
  // The just-filled back texture becomes front and the old front becomes the next back.
  frontBuffer_ = 1 - frontBuffer_;
  backBuffer_ = 1 - backBuffer_;
  frontName_ = textures_[frontBuffer_].name();
  frontFence_ = std::move(fence);
  frontTime_ = time;
  setIsReadyToDraw(true);
  pictureShown_.notify_all();
  return true;
}

}  // namespace tolvane
