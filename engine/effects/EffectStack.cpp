#include "engine/effects/EffectStack.h"

#include "engine/platform/Log.h"

namespace tolvane {

std::string DeviceParameters::description() const {
  std::string values;
  for (size_t i = 0; i < parameters.size(); ++i) {
    if (i) values += ", ";
    values += stringFormat("%g", parameters[i]);
  }
  return stringFormat("DeviceParameters type:%u params:[%s]", static_cast<unsigned>(type), values.c_str());
}

}  // namespace tolvane
