#pragma once
// The parameter handler of a track's transform (device type 0, 9 parameters): scale, position
// and rotation of the track's plane, each smoothed with its own control, set by the device's
// "track_transform" messages. Each track handler owns one for its whole life.
//
// Index: 0 scale x, 1 scale y, 2 position x, 3 position y, 4 rotation (degrees),
// 5/6/7 the smoothing factors of rotation, scale and position, 8 state.
// Threads as for every DeviceHandler: updateParameter and resetParameters on "Handler Queue",
// parametersForTime on the render queue.

#include "engine/effects/DeviceHandler.h"

namespace tolvane {

class TrackTransform final : public DeviceHandler {
 public:
  TrackTransform();

  // One "track_transform" message (word 1 "track_transform", word 2 the name):
  //   "scalevalues" y x tagLow tagHigh       (7 words) scale y ← word 3, scale x ← word 4
  //   "positionX"/"positionY"/"rotation" v tagLow tagHigh   (6 words)
  //   "rotation_smoothing"/"scale_smoothing"/"position_smoothing" s   (factor 1 + 70·s²)
  //   "state" w                               a false word puts every parameter back
  // Values are limited to their ranges (FieldValues.h: scale and position ±10000, rotation ±10^6
  // degrees), so a huge word moves the picture as far as the range goes, never to infinity.
  // Fewer than 4 words: error 1; an unknown name: error 3 (one log line each). A known name with
  // fewer words than it needs is ignored without an error.
  void updateParameter(const Words& words, FxError& error) override;
  // Defaults 1, 1, 0, 0, 0, factors 1, 1, 1 and state 1; last outputs likewise; tags 0.
  void resetParameters() override;
  // Type 0 with five values: scale x, scale y, position x, position y, rotation.
  DeviceParameters parametersForTime(uint64_t timeNs) override;
};

}  // namespace tolvane
