#pragma once
// The trial of shader effects as the effect-chain registry (Effects.h) uses it. A shader effect
// is drawn once on trial, where a draw that never ends cannot hold the engine, before it may reach
// the render queue; only an effect that passed is built into the chain's planes. Its preparation
// that reads files (decoding its imported images) also runs here, off the registry's queue. The
// engine's implementation runs a trial program (isf/IsfTrialRunner.h); tests give their own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/protocol/Replies.h"

namespace tolvane {

// What became of a trial: kOn (passed), kRefusedStuck, kRefusedSlow or kRefusedBroken, with the
// figure behind it in whole milliseconds (the devices' "fxstatus" reply carries both).
struct EffectTrialVerdict {
  reply::FxStatus status = reply::FxStatus::kRefusedBroken;
  int64_t costMs = 0;
  bool operator==(const EffectTrialVerdict&) const = default;
};

class EffectTrials {
 public:
  using Done = std::function<void(const EffectTrialVerdict&)>;

  virtual ~EffectTrials() = default;

  // The verdict on the shader file at `path`, as the file is now, when it is known without a
  // trial (an earlier trial of the same file); nothing otherwise. Never waits for a trial.
  virtual std::optional<EffectTrialVerdict> knownVerdict(const std::string& path) = 0;
  // Asks for the verdict on the file. A verdict known at once (an earlier trial, or a refusal
  // because the trial cannot be queued) is returned, and `done` is dropped. Otherwise the trial
  // is queued and `done` runs exactly once with its verdict, later, on a thread of the trials'
  // own (never inside this call); it may never run when the trials shut down first. Never waits
  // for a trial.
  virtual std::optional<EffectTrialVerdict> request(const std::string& path, Done done) = 0;
  // Runs `work`, an entry's preparation that reads files, later on a queue of the trials' own
  // (never inside this call), one piece at a time; false when the queue is full or stopping (the
  // work never runs).
  virtual bool prepare(std::function<void()> work) = 0;
};

}  // namespace tolvane
