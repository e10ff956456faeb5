#pragma once
// The effect-chain registry of one track or of the master: turns "fx" messages into a chain of
// parameter handlers and yields the chain's EffectStack for a frame time.
// Messages arrive on "Handler Queue"; allFxParametersForTime runs on the render queue; the chain
// is swapped and snapshotted under the registry's own lock.

#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/effects/EffectStack.h"
#include "engine/hostlink/MessageWords.h"

namespace tolvane {

class Effects {
 public:
  Effects();
  ~Effects();

  // Handles one "fx" message (word 1 "fx", word 2 the operation). On a message it cannot use it
  // sets error (1 to 5) and leaves the chain as it was.
  void handleMessage(const Words& words, int32_t& error);
  // Puts every parameter of the chain back to its defaults; keeps the chain.
  void reset();
  // The chain's values for one frame; clears the structure-changed flag.
  std::shared_ptr<EffectStack> allFxParametersForTime(uint64_t timeNs);

 private:
  std::mutex mutex_;
  bool structureChanged_ = false;
};

}  // namespace tolvane
