// TolvaneInstaller: installs the Tolvane suite into Live's User Library, tLiveSetTool into the
// user's applications, the example shaders and the fonts. Started by the provided Live set with
// "-liveapp <Live program>" (and "-app <demo set folder/>"); shows its wizard window, or with
// --yes runs without one.

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/Log.h"
#include "installer/InstallerCommandLine.h"
#include "installer/InstallerFlow.h"
#include "installer/Wizard.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using namespace tolvane::installer;

// The bundle's resources lie in a folder next to the program.
fs::path defaultResources(const char* argv0) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) exe = fs::absolute(argv0, ec);
  return exe.parent_path() / "TolvaneInstallerResources";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = fs::path(argv[0]).filename().string();
  InstallerCommandLine cmd = parseInstallerCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (cmd.help) {
    std::fputs(installerUsageText(program).c_str(), stdout);
    return 0;
  }
  if (!cmd.error.empty()) {
    std::fprintf(stderr, "%s: %s\n%s", program.c_str(), cmd.error.c_str(), installerUsageText(program).c_str());
    return 64;
  }
  log::enableSyslog("TolvaneInstaller");
  TolvaneInstallerViewController controller(
      InstallerPaths::fromEnvironment(cmd.resources ? fs::path(*cmd.resources) : defaultResources(argv[0])),
      cmd.options);
  int status = 0;
  if (cmd.headless) {
    HeadlessAnswers answers;
    answers.makeBackup = cmd.makeBackup;
    answers.openDemoSet = cmd.openDemoSet;
    answers.waitForLibrary = [] {
      LogFormat("Waiting for the User Library to become available...");
      std::this_thread::sleep_for(std::chrono::duration<double>(kLibraryPollSeconds));
      return true;
    };
    status = runHeadless(controller, answers);
    if (const auto& fatal = controller.fatalMessage()) {
      // One write, so that the log's own thread, which shares stderr, cannot put a line between
      // the failure and its reason.
      std::string page = *fatal + "\n";
      if (!controller.fatalDetail().empty()) page += controller.fatalDetail() + "\n";
      std::fwrite(page.data(), 1, page.size(), stderr);
      std::fflush(stderr);
    }
  } else {
    status = runWizard(controller);
  }
  log::flush(std::chrono::seconds(2));
  return status;
}
