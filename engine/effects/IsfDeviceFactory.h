#pragma once
// Where the registry gets the parameter handler of an ISF effect (device type 35), named in a
// chain message by "ISF:" and the percent-encoded path of its shader file.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/effects/DeviceHandler.h"

namespace tolvane {

// Loads the shader file's description and makes its handler. On failure returns nothing and
// sets status to the loader's code (2: nothing at the path, or a folder; 3: no usable header;
// 5: unreadable). Runs on "Handler Queue" (it reads the file).
std::shared_ptr<DeviceHandler> makeIsfDeviceHandler(const std::string& path, int32_t& status);

}  // namespace tolvane
