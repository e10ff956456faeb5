#include "engine/effects/IsfDeviceFactory.h"

#include "engine/effects/isf/FxISFDeviceHandler.h"
#include "engine/effects/isf/ISFShaderTools.h"

namespace tolvane {

std::shared_ptr<DeviceHandler> makeIsfDeviceHandler(const std::string& path, int32_t& status) {
  // The imported images are left to the handler (FxISFDeviceHandler::decodePictures): decoding
  // them can take seconds, which the registry spends elsewhere.
  ISFShaderTools loader(path, ISFShaderTools::Pictures::kLeave);
  status = loader.status();
  if (status != 0) return nullptr;
  return std::make_shared<FxISFDeviceHandler>(loader.takeDictionary());
}

}  // namespace tolvane
