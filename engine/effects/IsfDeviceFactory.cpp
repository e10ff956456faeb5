#include "engine/effects/IsfDeviceFactory.h"

#include <filesystem>
#include <system_error>

namespace tolvane {

// ISF headers are not read yet: a file that is there counts as one without a usable header, so
// an ISF entry is left out of its chain like any shader that fails to load.
std::shared_ptr<DeviceHandler> makeIsfDeviceHandler(const std::string& path, int32_t& status) {
  std::error_code ec;
  auto kind = path.empty() ? std::filesystem::file_type::not_found : std::filesystem::status(path, ec).type();
  if (kind == std::filesystem::file_type::not_found || kind == std::filesystem::file_type::none ||
      kind == std::filesystem::file_type::directory) {
    status = 2;
  } else {
    status = 3;
  }
  return nullptr;
}

}  // namespace tolvane
