#pragma once
// The one global state record: the router writes the message-fed fields on "Handler Queue" and
// refills the per-frame fields on the render queue; the Scene reads it on the render queue.
// Each field is read and written whole (atomics, or a tiny lock for the multi-word values); no
// ordering between fields is promised.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/effects/EffectStack.h"

namespace tolvane {

// A value of any type read and written whole under its own short lock.
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

class GlobalState {
 public:
  using Color = std::array<float, 4>;

  GlobalState() = default;
  // A copy of every field, each read whole (the frame's copy: see GlobalStateSource).
  GlobalState(const GlobalState& other) { *this = other; }
  GlobalState& operator=(const GlobalState& other) {
    if (this == &other) return *this;
    setFademode(other.fademode());
    setFade(other.fade());
    setLuma(other.luma());
    setChromaRGB(other.chromaRGB());
    setBeat(other.beat());
    setBeatChanged(other.beatChanged());
    setBeatAnimate(other.beatAnimate());
    setFeedbackMode(other.feedbackMode());
    setFeedbackAmount(other.feedbackAmount());
    setFeedbackFade(other.feedbackFade());
    setCrossfadeValue(other.crossfadeValue());
    setSyphonOutput(other.syphonOutput());
    setSyphonName(other.syphonName());
    setSyphonFlipped(other.syphonFlipped());
    setSyphonNameChanged(other.syphonNameChanged());
    setSyphonDeleted(other.syphonDeleted());
    setEffectsStack(other.effectsStack());
    return *this;
  }

  // Message-fed ("Handler Queue").
  int32_t fademode() const { return fademode_.load(std::memory_order_relaxed); }
  void setFademode(int32_t v) { fademode_.store(v, std::memory_order_relaxed); }
  double fade() const { return fade_.load(std::memory_order_relaxed); }
  void setFade(double v) { fade_.store(v, std::memory_order_relaxed); }
  double luma() const { return luma_.load(std::memory_order_relaxed); }
  void setLuma(double v) { luma_.store(v, std::memory_order_relaxed); }
  Color chromaRGB() const { return chromaRGB_.get(); }
  void setChromaRGB(Color c) { chromaRGB_.set(c); }
  int32_t beat() const { return beat_.load(std::memory_order_relaxed); }
  void setBeat(int32_t v) { beat_.store(v, std::memory_order_relaxed); }
  bool beatChanged() const { return beatChanged_.load(std::memory_order_acquire); }
  void setBeatChanged(bool v) { beatChanged_.store(v, std::memory_order_release); }
  // Reads and clears the beat flag in one step, so a beat arriving meanwhile is not lost.
  bool takeBeatChanged() { return beatChanged_.exchange(false, std::memory_order_acq_rel); }
  bool beatAnimate() const { return beatAnimate_.load(std::memory_order_relaxed); }
  void setBeatAnimate(bool v) { beatAnimate_.store(v, std::memory_order_relaxed); }
  int32_t feedbackMode() const { return feedbackMode_.load(std::memory_order_relaxed); }
  void setFeedbackMode(int32_t v) { feedbackMode_.store(v, std::memory_order_relaxed); }
  double feedbackAmount() const { return feedbackAmount_.load(std::memory_order_relaxed); }
  void setFeedbackAmount(double v) { feedbackAmount_.store(v, std::memory_order_relaxed); }
  double feedbackFade() const { return feedbackFade_.load(std::memory_order_relaxed); }
  void setFeedbackFade(double v) { feedbackFade_.store(v, std::memory_order_relaxed); }

  // Per-frame (render queue).
  double crossfadeValue() const { return crossfadeValue_.load(std::memory_order_relaxed); }
  void setCrossfadeValue(double v) { crossfadeValue_.store(v, std::memory_order_relaxed); }
  bool syphonOutput() const { return syphonOutput_.load(std::memory_order_relaxed); }
  void setSyphonOutput(bool v) { syphonOutput_.store(v, std::memory_order_relaxed); }
  std::string syphonName() const { return syphonName_.get(); }  // empty: none
  void setSyphonName(std::string v) { syphonName_.set(std::move(v)); }
  bool syphonFlipped() const { return syphonFlipped_.load(std::memory_order_relaxed); }
  void setSyphonFlipped(bool v) { syphonFlipped_.store(v, std::memory_order_relaxed); }
  bool syphonNameChanged() const { return syphonNameChanged_.load(std::memory_order_relaxed); }
  void setSyphonNameChanged(bool v) { syphonNameChanged_.store(v, std::memory_order_relaxed); }
  bool syphonDeleted() const { return syphonDeleted_.load(std::memory_order_relaxed); }
  void setSyphonDeleted(bool v) { syphonDeleted_.store(v, std::memory_order_relaxed); }
  std::shared_ptr<EffectStack> effectsStack() const { return effectsStack_.get(); }
  void setEffectsStack(std::shared_ptr<EffectStack> s) { effectsStack_.set(std::move(s)); }

 private:
  std::atomic<int32_t> fademode_{0};
  std::atomic<double> crossfadeValue_{0.0};
  std::atomic<double> fade_{0.0};
  std::atomic<double> luma_{0.0};
  Guarded<Color> chromaRGB_{Color{0.0f, 1.0f, 0.0f, 1.0f}};
  std::atomic<int32_t> beat_{1};
  std::atomic<bool> beatChanged_{true};
  std::atomic<bool> beatAnimate_{false};
  std::atomic<bool> syphonOutput_{false};
  Guarded<std::string> syphonName_;
  std::atomic<bool> syphonFlipped_{false};
  std::atomic<bool> syphonNameChanged_{false};
  std::atomic<bool> syphonDeleted_{false};
  Guarded<std::shared_ptr<EffectStack>> effectsStack_;
  std::atomic<int32_t> feedbackMode_{0};
  std::atomic<double> feedbackAmount_{0.0};
  std::atomic<double> feedbackFade_{0.0};
};

// Who fills the global state of a frame: the message router. The Scene calls it once per frame on
// the render queue.
class GlobalStateSource {
 public:
  virtual ~GlobalStateSource() = default;
  // The global state of the frame at frameTimeNs: a copy taken once, whole, so that messages
  // arriving meanwhile change the next frame's copy, not this one.
  virtual std::shared_ptr<GlobalState> updateForTime(uint64_t frameTimeNs) = 0;
};

}  // namespace tolvane
