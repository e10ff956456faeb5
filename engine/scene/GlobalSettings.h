#pragma once
// GlobalSettings: the receiver of the "/global" messages and the maker of each frame's global
// state (GlobalState.h) for the Scene. The router hands it every "/global" message and the
// master's name from its name batch; what the messages ask of the router (replies, the tracks'
// copy of "live_set", the output window's messages, the master's name slot) goes back through the
// GlobalRouter it is given.
//
// Message side ("Handler Queue"; setSyphonStreamName on the main loop): every message is decoded
// once, through one key table, into a new immutable record of the settings, which replaces the
// published one whole under settingsMutex_. Mode codes become FadeMode and FeedbackMode here, and
// every number is limited to its range (FieldValues.h), so a frame's state is finite and in range.
//
// Frame side (render queue): updateForTime() copies the published record's pointer under the same
// lock (nothing longer is done under it), then does the frame's own work: the crossfader's
// smoothing, the master effect chain's values for the frame time, and the one-frame flags. A new
// beat, a new master name and the removal of the master output are counted in the record; a frame
// flags what the counts say happened since the previous frame, so a change that arrives between
// two frames reaches exactly one frame and none is lost.
//
// Ownership: made by the engine with the router, which it must not outlive while messages come;
// the router's table and the Scene hold it. The master effect chain (Effects) keeps its own
// thread contract.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/effects/Effects.h"
#include "engine/effects/ParamSmoother.h"
#include "engine/protocol/MessageReceiver.h"
#include "engine/scene/GlobalState.h"

namespace tolvane {

class GlobalSettings final : public MessageReceiver, public SyphonNameReceiver, public GlobalStateSource {
 public:
  explicit GlobalSettings(GlobalRouter& router);
  GlobalSettings(const GlobalSettings&) = delete;
  GlobalSettings& operator=(const GlobalSettings&) = delete;

  // A "/global" message. Handler Queue.
  void handleMessageFromPipe(const Words& words) override;
  // The master's name as the router's name batch settled it; a new name is sent to the devices
  // ("/output preview <name> ") and reaches the next frame. Main loop.
  void setSyphonStreamName(const std::string& name) override;
  // The global state of one frame. Render queue.
  std::shared_ptr<const GlobalState> updateForTime(uint64_t frameTimeNs) override;

  // The master effect chain the "fx" messages build.
  Effects& effects() { return effects_; }

 private:
  // What the messages set, as published: never changed once published.
  struct Settings {
    FadeMode fademode = FadeMode::kXfade;
    double crossfadeTarget = 0.0;
    double crossfadeSmoothing = 0.0;  // the devices' control value (0: no smoothing)
    double fade = 0.0;
    double luma = 0.0;
    GlobalState::Color chromaRGB{0.0f, 1.0f, 0.0f, 1.0f};
    int32_t beat = 1;
    uint64_t beatCount = 1;  // beats taken so far; the first frame counts the first beat as new
    bool beatAnimate = false;
    FeedbackMode feedbackMode = FeedbackMode::kXfade;
    double feedbackAmount = 0.0;
    double feedbackFade = 0.0;
    // The master output.
    bool syphonOn = false;  // the devices switched it on
    bool previewEnabled = false;
    bool syphonFlipped = false;
    std::string syphonName;  // empty: none
    uint64_t syphonNameCount = 0;
    uint64_t syphonRemovedCount = 0;
  };
  using Setting = void (*)(Settings&, const Words&);

  void handleOutput(const Words& words);
  void handleFx(const Words& words);
  void handleLoaded(const Words& words);
  void handleCheckConnection(const Words& words);
  void handleRender(const Words& words);
  void handleLiveSet(const Words& words);
  void handleSyphon(const Words& words);
  void handlePreview(const Words& words);
  std::shared_ptr<const Settings> settings() const;
  // Publishes a changed copy of the settings; change returns false to leave them as they are.
  template <typename Change>
  void update(Change&& change);

  GlobalRouter& router_;
  Effects effects_;

  mutable std::mutex settingsMutex_;
  std::shared_ptr<const Settings> settings_;

  // Render queue only.
  ParamSmoother crossfadeSmoother_;
  uint64_t framesBeatCount_ = 0;
  uint64_t framesSyphonNameCount_ = 0;
  uint64_t framesSyphonRemovedCount_ = 0;
};

}  // namespace tolvane
