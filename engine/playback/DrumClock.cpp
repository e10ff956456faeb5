/*
 * Computes where a drum pad's clip stands each frame, together with the release and freeze that
 * follow a note-off. release runs under the clock's mutex on the message side and writes the stop
 * times. position is static and works on a FreezeState the caller has already locked. From that
 * state and the video's loop, warp and end time, it picks a playing, frozen or ended (−1) position
 * and scales the caller's opacity by the envelope.
 */
#include "engine/playback/DrumClock.h"

#include <cmath>

#include "engine/playback/Video.h"
#include "engine/protocol/FieldValues.h"

namespace tolvane {

namespace {
constexpr double kNsPerMs = 1e6;
}  // namespace

void DrumClock::reset() {
  std::lock_guard lock(mutex_);
  state_.earlyFreeze = false;
  state_.releaseStopTime = 0;
  state_.freezeStopTime = 0;
  state_.currentFreezePosition = -1.0;
}

void DrumClock::release(uint64_t nowNs, double releaseMs, double freezeMs, uint32_t start) {
  // Saturating sums: a stop time past the clock's range is never reached.
  auto after = [](uint64_t time, double ms) {
    const uint64_t ns = toUint64(ms * kNsPerMs);
    // Example: time = UINT64_MAX − 5 plus 10 ns gives UINT64_MAX instead of wrapping to a small
    // time.
    return ns > UINT64_MAX - time ? UINT64_MAX : time + ns;
  };
  std::lock_guard lock(mutex_);
  FreezeState& f = state_;
  f.releaseStartTime = nowNs;
  f.releaseStopTime = after(nowNs, releaseMs);
  f.earlyFreeze = false;
  // Exactly 1000 ms means hold: the stop time is the maximum, so the freeze lasts until cleared.
  f.freezeStopTime = freezeMs == kHoldFreezeMs ? kHoldUntilNextNote : after(f.releaseStopTime, freezeMs);
  f.releasedStart = start;
}

double DrumClock::position(Video& v, uint64_t t, FreezeState& f, float* opacity) {
  const uint64_t RS = f.releaseStartTime;
  const uint64_t R = f.releaseStopTime;
  const uint64_t F = f.freezeStopTime;
  double p;
  // The window exists only when F > R, so a freeze of 0 ms never enters it.
  if (F > R && R <= t && t < F) {
    f.earlyFreeze = false;
    f.normalFreeze = true;
    p = f.currentFreezePosition;
    // The frozen position is taken once per freeze and reused by later frames.
    if (p == -1.0) {
      p = v.freezetime() > 0 ? v.lastposition() : v.position();
      f.currentFreezePosition = p;
    }
  } else {
    f.normalFreeze = false;
    p = f.earlyFreeze ? f.currentFreezePosition : v.getPositionForTime(t);
  }
  if (v.loopEnable()) p = v.applyLoop(p);
  if (v.hasDrumWarpInfo()) p = v.warpDrumPositionLocked(p);

  const double faded = static_cast<double>(*opacity) * v.getOpacity(t, RS, R);
  *opacity = !(faded > 0.0) ? 0.0f : faded >= 1.0 ? 1.0f : static_cast<float>(faded);

  const double end = v.endTime();
  // −1 means the clip has no end time; a running freeze is never cut off here.
  if (end != -1.0 && p >= end && !f.earlyFreeze && !f.normalFreeze) {
    // Beyond twice the end time, the video's own position is used instead.
    if (p > 2 * end) {
      p = v.position();
    } else if (v.freezetime() == 0) {
      p = -1.0;
    } else {
      f.earlyFreeze = true;
      const double frozen = v.freezetime() > 0 ? v.lastposition() : v.position();
      f.currentFreezePosition = v.hasDrumWarpInfo() ? v.warpDrumPositionLocked(frozen) : frozen;
    }
  }
  // An early freeze latched here or in an earlier frame overrides whatever was computed above.
  if (f.earlyFreeze) p = f.currentFreezePosition;
  return p;
}

}  // namespace tolvane
