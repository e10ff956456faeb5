// tLiveSetTool: upgrades and decollects Live sets, groups and presets that use the suite's
// Max for Live devices. Without arguments it opens the drop window; with --decollect or
// --upgrade it handles the named files as one drop and exits (0 when all succeeded).

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/platform/Log.h"
#include "livesettool/CommandLine.h"
#include "livesettool/DropView.h"
#include "livesettool/DropWindow.h"

namespace {

using namespace tolvane;
using namespace tolvane::livesettool;
namespace fs = std::filesystem;

// The table ships next to the program.
fs::path upgradeTablePath(const char* argv0) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) exe = fs::absolute(argv0, ec);
  return exe.parent_path() / kUpgradeTableFileName;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  CommandLine cmd = parseCommandLine(args);
  const std::string program = fs::path(argv[0]).filename().string();
  switch (cmd.action) {
    case CommandLine::Action::help:
      std::fputs(usageText(program).c_str(), stdout);
      return 0;
    case CommandLine::Action::error:
      std::fprintf(stderr, "%s: %s\n%s", program.c_str(), cmd.error.c_str(), usageText(program).c_str());
      return 2;
    default: break;
  }

  log::enableSyslog("tLiveSetTool");
  DropView view;
  if (view.readCSVData(upgradeTablePath(argv[0])))
    LogFormat("Upgrade table: %zu devices", view.kivDevices().size());

  if (cmd.action == CommandLine::Action::window) return runDropWindow(view);

  view.setMode(cmd.action == CommandLine::Action::decollect);
  view.setStatusListener([](const std::string& status) {
    std::printf("%s\n", status.c_str());
    std::fflush(stdout);
  });
  return view.parseFiles(cmd.files) ? 0 : 1;
}
