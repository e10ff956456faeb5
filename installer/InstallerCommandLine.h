#pragma once
// TolvaneInstaller's command line. Options are a minus sign and a name followed by the value as
// the next argument, in any order: "-liveapp <Live program>", "-app <demo set folder prefix>",
// "-prefsdir <Live's preferences folder>", "-resources <bundle folder>". Flags: "--yes" runs
// without a window and answers every page (accept the agreement, replace an earlier installation
// after a backup); "--no-backup" skips that backup; "--open-demo-set" opens the demo set at the
// end; "--help". Unknown words are an error.

#include <optional>
#include <string>
#include <vector>

#include "installer/InstallerFlow.h"

namespace tolvane::installer {

struct InstallerCommandLine {
  InstallerOptions options;
  std::optional<std::string> resources;
  bool headless = false;
  bool makeBackup = true;
  bool openDemoSet = false;
  bool help = false;
  std::string error;  // not empty when the words do not parse
};

InstallerCommandLine parseInstallerCommandLine(const std::vector<std::string>& args);
std::string installerUsageText(const std::string& program);

}  // namespace tolvane::installer
