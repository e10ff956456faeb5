#pragma once
// The global state of one frame: what the devices set for the whole picture (crossfader, feedback
// stage, beat, key colour, master effect chain, master output), as one frame of the Scene reads
// it. GlobalSettings makes one per frame on the render queue; once made it is never changed, so
// the frame's drawing and the master output share it without locks.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/effects/EffectStack.h"
#include "engine/protocol/TrackCodes.h"

namespace tolvane {

struct GlobalState {
  using Color = std::array<float, 4>;

  FadeMode fademode = FadeMode::kXfade;
  double crossfadeValue = 0.0;  // the crossfader position of this frame, smoothed
  double fade = 0.0;
  double luma = 0.0;
  Color chromaRGB{0.0f, 1.0f, 0.0f, 1.0f};
  int32_t beat = 1;
  // The beat changed since the previous frame. A record nobody fed counts its first beat as new.
  bool beatChanged = true;
  bool beatAnimate = false;
  FeedbackMode feedbackMode = FeedbackMode::kXfade;
  double feedbackAmount = 0.0;
  double feedbackFade = 0.0;
  // The master output: on, its name (empty: none), flipped; the name changed or the output was
  // removed since the previous frame.
  bool syphonOutput = false;
  std::string syphonName;
  bool syphonFlipped = false;
  bool syphonNameChanged = false;
  bool syphonDeleted = false;
  // The master effect chain's values for this frame (nothing: no chain message yet).
  std::shared_ptr<EffectStack> effectsStack;
};

// Who gives the Scene the global state of each frame: GlobalSettings in the engine; tests give
// their own.
class GlobalStateSource {
 public:
  virtual ~GlobalStateSource() = default;
  // The global state of the frame at frameTimeNs, made once and never changed afterwards, so that
  // messages arriving meanwhile change later frames only. Render queue, once per frame.
  virtual std::shared_ptr<const GlobalState> updateForTime(uint64_t frameTimeNs) = 0;
};

}  // namespace tolvane
