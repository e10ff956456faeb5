#pragma once
// FxISFDeviceHandler: the parameter handler of an ISF effect (device type 35). It keeps one
// value per valued input of the shader's dictionary, takes "update_parameter" messages and yields
// the effect's values per frame; its set-up information is the dictionary itself.
//
// Values per frame (IsfDictionary.h, isfValueSlots): the state, then per input in "INPUTS" order
// its numbers: float (smoothed), long, bool (1 or 0), event (1 in exactly one frame after it was
// set), point2D (x, y, smoothed), color (r, g, b, a, smoothed). A header's point or colour of
// another length is brought to two or four numbers (a missing alpha is 1).
//
// "update_parameter" words: 0 address, 1 "fx", 2 "update_parameter", 3 key, 4 name, then
//   float, long, bool, event, "state": 5 value, 6 and 7 the time tag (optional: tag 0)
//   point2D: 5 value, 6 component (0 x, 1 y), 7 and 8 the time tag (9 words)
//   color:   5 to 8 r, g, b, a, 9 and 10 the time tag (11 words)
//   "smoothing": 5 the control value s; the factor 1 + 70·s² smooths every smoothed value.
// Too few words: error 1 (logged); an unknown name or component: error 3. Nothing is stored then.
//
// Set-up information: the dictionary with its imported images decoded (IsfPictures.h). Until
// the images are decoded (decodePictures, unless the loader decoded them), and while the effect's
// trial (EffectTrials.h) has not passed, the handler gives none, so the chain keeps its entry
// with a plane that never draws. The registry sets the trial state; an effect made without a trial
// counts as passed.
//
// Threads: as every DeviceHandler (messages on "Handler Queue", snapshots on the render queue);
// the trial state and decodePictures on any thread.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/effects/DeviceHandler.h"
#include "engine/effects/isf/IsfDictionary.h"

namespace tolvane {

class FxISFDeviceHandler final : public DeviceHandler {
 public:
  static constexpr int32_t kDeviceType = 35;

  // initWithShaderConfig:: from a loaded dictionary (ISFShaderTools status 0).
  explicit FxISFDeviceHandler(IsfDictionary dictionary);

  void updateParameter(const Words& words, FxError& error) override;
  void resetParameters() override;
  DeviceParameters parametersForTime(uint64_t timeNs) override;
  // The dictionary with its decoded images, shared with the renderer; nothing until the images
  // are decoded and the trial passed.
  std::shared_ptr<const EffectInitInfo> getInitInfo() const override;

  enum class Trial : int32_t { kPassed, kPending, kRefused };
  void setTrial(Trial trial) { trial_.store(trial, std::memory_order_release); }
  Trial trial() const { return trial_.load(std::memory_order_acquire); }
  // Whether imported images wait to be decoded.
  bool picturesPending() const { return picturesPending_.load(std::memory_order_acquire); }
  // Decodes them: reads files, for up to seconds for large pictures (never on the render queue).
  // Once; later calls and calls without images do nothing.
  void decodePictures();
  // Gives up decoding them: the effect is drawn without its images (their units read nothing).
  void leavePictures();
  // The shader file's path ("kISFFilePath"); empty when the dictionary has none.
  std::string filePath() const;

  const IsfDictionary& getShaderSpec() const;
  const std::vector<IsfValueSlot>& slots() const { return slots_; }
  float smoothing() const { return smoothing_.load(std::memory_order_relaxed); }
  // The defaults in value order (state first).
  const std::vector<double>& defaultValues() const { return defaultValues_; }

 private:
  void store(const IsfValueSlot* slot, const Words& words, FxError& error);

  void setDrawInfo(std::shared_ptr<const EffectInitInfo> info);

  std::shared_ptr<const EffectInitInfo> info_;  // the dictionary as loaded; never changed
  mutable std::mutex drawInfoMutex_;
  std::shared_ptr<const EffectInitInfo> drawInfo_;  // with the decoded images; guarded
  std::atomic<bool> picturesPending_{false};
  std::atomic<bool> decodeStarted_{false};
  std::vector<IsfValueSlot> slots_;
  std::map<std::string, size_t, std::less<>> nameToSlot_;
  std::vector<double> defaultValues_;
  std::atomic<float> smoothing_{1.0f};
  std::atomic<Trial> trial_{Trial::kPassed};
};

}  // namespace tolvane
