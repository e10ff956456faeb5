/*
 * Hands out process-wide structure numbers and formats one frame's effect values for logs.
 */
#include "engine/effects/EffectStack.h"

#include <atomic>

#include "engine/platform/Log.h"

namespace tolvane {

uint64_t newEffectStructureVersion() {
  static std::atomic<uint64_t> last{0};
  // fetch_add returns the previous count, so the first number handed out is 1.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string DeviceParameters::description() const {
  std::string values;
  for (size_t i = 0; i < parameters.size(); ++i) {
    if (i) values += ", ";
    values += stringFormat("%g", parameters[i]);
  }
  return stringFormat("DeviceParameters type:%u params:[%s]", static_cast<unsigned>(type), values.c_str());
}

}  // namespace tolvane
