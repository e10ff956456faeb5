#pragma once
// EffectCostMeter: how an effect chain (fxQueue) measures what each effect's passes cost a frame,
// for its cost bound (engine/effects/EffectCostBound.h).
//
// Two ways, chosen per renderer by makeEffectCostMeter():
//   - GPU timer queries (GL_TIME_ELAPSED around each effect's passes), read back frames later
//     without waiting: a frame's costs come out once GL_QUERY_RESULT_AVAILABLE says all of its
//     queries are done. Used on hardware renderers; the frame never waits for them.
//   - Wall time around each effect's passes, each ended by glFinish. Used on software
//     renderers. Measured here on Mesa llvmpipe 22.3 (1280 x 720, a pass whose rasterisation
//     took 2.5 s by the wall clock): llvmpipe rasterises a pass when its work is flushed (at the
//     next target bind or finish), and its GL_TIME_ELAPSED results did not follow that work
//     (96 ms and 46 ms for passes of 2.5 s with a glFinish inside the query; results in another
//     pass's range without one; the first result of a context 1.3e6 ms). A software renderer
//     does the pass's work on the processor before the next pass can read it anyway, so the
//     glFinish costs nothing there that the next pass would not have waited for; the meter also
//     finishes the work queued before the chain (beginFrame), so the first effect is not charged
//     with the picture it reads.
//
// Overflow: the timer-query meter keeps at most kMaxPendingFrames frames waiting for results; a
// frame that begins while that many wait is not measured (its effects count neither way).
//
// Threads: the chain's thread (render queue) with the chain's GL context current; a meter is used
// by one chain only and dies with it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <epoxy/gl.h>

#include "engine/effects/EffectCostBound.h"

namespace tolvane {

class EffectCostMeter {
 public:
  virtual ~EffectCostMeter() = default;
  // The chain's processing starts (before its first effect) and ends (after its last).
  virtual void beginFrame() = 0;
  virtual void endFrame() = 0;
  // Around one effect's passes; entry is its chain position.
  virtual void beginEffect(size_t entry) = 0;
  virtual void endEffect() = 0;
  // How long the frame has run since beginFrame, as far as this meter knows now: the effects'
  // work on a software renderer; only the processor's side with timer queries (the GPU's comes
  // frames later). 0 outside a frame.
  virtual uint64_t frameElapsedNs() const = 0;
  // The costs of the oldest measured frame whose results are all in (taken: each frame once);
  // nullopt when none is ready.
  virtual std::optional<std::vector<EffectCost>> takeFrame() = 0;
  // Drops every measurement not yet taken (the chain was made anew: positions mean other effects).
  virtual void clear() = 0;
};

// Wall time around each effect, ended by glFinish (see above). `nowNs` is the clock: the real
// monotonic clock by default (never the engine's test clock); tests give their own. finishGL
// false: no GL calls at all (tests).
class WallClockCostMeter final : public EffectCostMeter {
 public:
  using NowFn = std::function<uint64_t()>;
  explicit WallClockCostMeter(NowFn nowNs = nullptr, bool finishGL = true);
  void beginFrame() override;
  void endFrame() override;
  void beginEffect(size_t entry) override;
  void endEffect() override;
  uint64_t frameElapsedNs() const override;
  std::optional<std::vector<EffectCost>> takeFrame() override;
  void clear() override {
    ready_.reset();
    frame_.clear();
  }

 private:
  NowFn now_;
  bool finishGL_;
  size_t entry_ = 0;
  uint64_t startNs_ = 0;
  uint64_t frameStartNs_ = 0;  // 0: outside a frame
  std::vector<EffectCost> frame_;
  std::optional<std::vector<EffectCost>> ready_;
};

// GL_TIME_ELAPSED queries read back without waiting (see above).
class TimerQueryCostMeter final : public EffectCostMeter {
 public:
  static constexpr size_t kMaxPendingFrames = 4;

  TimerQueryCostMeter() = default;
  // Deletes its queries when a GL context is current (the chain's, on the render queue).
  ~TimerQueryCostMeter() override;
  TimerQueryCostMeter(const TimerQueryCostMeter&) = delete;
  TimerQueryCostMeter& operator=(const TimerQueryCostMeter&) = delete;

  void beginFrame() override;
  void endFrame() override;
  void beginEffect(size_t entry) override;
  void endEffect() override;
  uint64_t frameElapsedNs() const override;
  std::optional<std::vector<EffectCost>> takeFrame() override;
  void clear() override;

 private:
  struct Pending {
    size_t entry;
    GLuint query;
  };
  GLuint query();

  std::vector<GLuint> spare_;
  std::vector<Pending> frame_;
  std::deque<std::vector<Pending>> waiting_;  // oldest first, at most kMaxPendingFrames
  bool measuring_ = false;
  bool inEffect_ = false;
  uint64_t frameStartNs_ = 0;  // 0: outside a frame
};

// Whether the current context's renderer is a software one (llvmpipe, softpipe, swrast, SWR).
bool rendererIsSoftware();
// The meter for the current context's renderer: timer queries where the renderer has them and
// they measure the work, wall time otherwise. Needs the chain's context current.
std::unique_ptr<EffectCostMeter> makeEffectCostMeter();

}  // namespace tolvane
