// Fuzzes the set tool's upgrade-table reader: any text as "UpgradeData.csv". Every row that makes
// a device must hold what the reader promises; every line builder runs on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "livesettool/DropView.h"

namespace lst = tolvane::livesettool;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvane::fuzz::quietLog();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  lst::DropView view;
  view.setTableFromText(text);
  const std::string_view sampleLines[] = {
      R"(<RelativePath Value="../Tolvane/Old Device.amxd" />)",
      R"(<Path Value="/Users/me/Music/Tolvane/Devices/Old Device.amxd" />)",
      R"(<Name Value="Old Device" />)",
      R"(<RelativePathElement Id="0" Dir="Tolvane" />)",
  };
  for (const lst::kivDevice& device : view.kivDevices()) {
    if (device.oldName().empty() || device.newerPath().empty() || device.newerPath().back() != '/') abort();
    for (int32_t type = lst::kLineOther; type <= lst::kLineRelativePathElement; ++type) {
      for (std::string_view line : sampleLines) (void)device.getNewLines(line, type);
    }
    (void)device.getNewLines(device.getNewPath(sampleLines[1]), lst::kLinePath);
    (void)device.lineHoldsOldName(device.getNewName());
    (void)device.lineHoldsCurrentName(device.getNewRelativePath());
  }
  return 0;
}
