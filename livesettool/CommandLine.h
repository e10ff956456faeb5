#pragma once
// The program's command line: no arguments opens the drop window; "--decollect FILES" or
// "--upgrade FILES" runs that pass over the files as one drop, without a window.

#include <filesystem>
#include <string>
#include <vector>

namespace tolvane::livesettool {

struct CommandLine {
  enum class Action { window, decollect, upgrade, help, error };
  Action action = Action::window;
  std::vector<std::filesystem::path> files;
  std::string error;  // for Action::error: what is wrong, one line
};

// args excludes the program name.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The usage text printed for --help and after an error.
std::string usageText(const std::string& program);

}  // namespace tolvane::livesettool
