#pragma once
// What the Scene asks of a registered track once per frame. The track handler implements it; the
// Scene's tests fake it. It lives with the track playback so that the handler does not reach up
// into the Scene; the Scene's record of a track (TrackGL) holds it weakly.

#include <cstdint>
#include <memory>
#include <string>

namespace tolvane {

struct DeviceState;

class TrackStateSource {
 public:
  virtual ~TrackStateSource() = default;
  // A new state record of the track for the frame time (nanoseconds of the engine clock). Render
  // queue, once per frame; never blocks on the Handler Queue.
  virtual std::shared_ptr<DeviceState> updateForTime(uint64_t frameTimeNs) = 0;
  // The Scene tells the track that it is registered there, so that its video slots load their
  // clips through that Scene. Render queue.
  virtual void assignSceneRefToVideoSlots() {}
  // A label for log lines.
  virtual std::string description() const = 0;
};

}  // namespace tolvane
