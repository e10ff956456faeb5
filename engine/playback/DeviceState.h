#pragma once
// The state of one track for one frame. A track handler makes a new record per frame on the
// render queue and hands it to the Scene; only the render queue touches it afterwards.
// The texture source and the Scene's track record are held weakly: a record keeps neither alive.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/effects/EffectStack.h"
#include "engine/platform/MediaTime.h"
#include "engine/protocol/TrackCodes.h"

namespace tolvane {

class TextureSource;
class TrackGL;

struct DeviceState {
  bool active = false;
  float opacity = 0.0f;
  int32_t trackNR = -1;           // -1: none yet; return tracks count from 100001
  TrackType trackType = TrackType::kNormal;
  CrossfadeSide crossfadeAssign = CrossfadeSide::kA;
  std::weak_ptr<TextureSource> texturesource;
  double currentposition = 0.0;   // milliseconds of the clip's file
  MediaTime currentpositionInCMTime = MediaTime::zero();
  bool syphonOutput = false;
  std::string syphonName;         // empty: none
  bool syphonFlipped = false;
  bool activeChanged = false;
  bool crossfadeChanged = true;
  bool trackNRchanged = true;
  bool trackTypeChanged = false;
  bool syphonNameChanged = false;
  bool syphonDeleted = false;
  std::weak_ptr<TrackGL> trackGLRef;
  int32_t parentTrackNR = 0;      // parent group's track number + 1; 0: no parent
  std::shared_ptr<DeviceParameters> trackTransform;
  std::shared_ptr<EffectStack> effectsStack;
  BlendMode blendMode = BlendMode::kNormal;
  std::vector<double> sends;      // entry i: level towards return track 100001 + i
};

}  // namespace tolvane
