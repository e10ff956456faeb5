#include "engine/effects/Effects.h"

namespace tolvane {

Effects::Effects() = default;
Effects::~Effects() = default;

void Effects::handleMessage(const Words& /*words*/, int32_t& /*error*/) {}

void Effects::reset() {}

std::shared_ptr<EffectStack> Effects::allFxParametersForTime(uint64_t /*timeNs*/) {
  std::lock_guard lock(mutex_);
  auto stack = std::make_shared<EffectStack>();
  stack->effectStackStructureChanged = structureChanged_;
  structureChanged_ = false;
  return stack;
}

}  // namespace tolvane
