#pragma once
// The values the Scene hands the crossfade mixer and the feedback stage each frame, computed from
// the global state (crossfader position, fade, luma, key colour, feedback amount and fade).
// Pure functions without GL; the Scene calls them on its render queue.

#include <cstdint>
#include <optional>

#include <glm/vec4.hpp>

#include "engine/protocol/TrackCodes.h"

namespace tolvane {

// What the crossfader's current mode receives. amount goes to crossfadeAmount ("fade_start"),
// fade to crossfadeFade ("fade_end"); a value left empty is not set for this mode (its program
// does not read it), so the mode keeps whatever was set on it before.
struct CrossfadeUniformValues {
  float amount = 0.0f;
  float fade = 0.0f;
  std::optional<float> luma;
  std::optional<float> param1;
  std::optional<float> param2;
  std::optional<float> param3;
  std::optional<glm::vec4> key;
};

// fademode: the crossfader's mode (a device's code outside the list reads as mode 0 at the
// message edge: fadeModeFromCode). crossfadeValue: the crossfader position, nominally -1 (side A)
// to 1 (side B). fade: the fade parameter, not limited. luma and chromaRGB: the luma and chroma
// modes' parameters, passed through.
CrossfadeUniformValues crossfadeUniformValues(FadeMode fademode, double crossfadeValue, double fade, double luma,
                                              glm::vec4 chromaRGB);

// What a frame-buffer set carries for the feedback mixer (feedbackAmount, feedbackFade,
// feedbackParam1), in double precision as the set stores them.
struct FeedbackUniformValues {
  double amount = 0.0;
  double fade = 0.0;
  double param1 = 0.0;
};

// feedbackMode: the feedback stage's mode; amount, fade: the global feedback amount and fade.
FeedbackUniformValues feedbackUniformValues(FeedbackMode feedbackMode, double amount, double fade);

}  // namespace tolvane
