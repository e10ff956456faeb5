#pragma once
// Where the registry gets the parameter handler of an ISF effect (device type 35), named in a
// chain message by "ISF:" and the percent-encoded path of its shader file.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/effects/DeviceHandler.h"

namespace tolvane {

// Loads and checks the shader file (isf/ISFShaderTools.h) and makes its handler
// (isf/FxISFDeviceHandler.h), whose imported images are still to be decoded (decodePictures).
// Sets status to the loader's code; on a code other than 0 returns nothing. Runs on "Handler
// Queue" (it reads the file).
std::shared_ptr<DeviceHandler> makeIsfDeviceHandler(const std::string& path, int32_t& status);

}  // namespace tolvane
