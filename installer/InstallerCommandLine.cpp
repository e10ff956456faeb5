/*
 * Turns the installer's argument words into an InstallerCommandLine and builds the usage text.
 * Each word is checked first against the value options, whose following word is stored through a
 * pointer into the result. It is then checked against the flags. The first bad word stops parsing:
 * it is returned in cmd.error, with the fields read so far.
 */
#include "installer/InstallerCommandLine.h"

namespace tolvane::installer {

InstallerCommandLine parseInstallerCommandLine(const std::vector<std::string>& args) {
  InstallerCommandLine cmd;
  struct ValueOption {
    const char* name;
    std::optional<std::string>* value;
  };
  // A repeated option keeps its last value. The value word is taken as it is, even when it looks
  // like an option: "-app -liveapp" stores "-liveapp" as the app.
  const ValueOption valueOptions[] = {
      {"-liveapp", &cmd.options.liveapp},
      {"-app", &cmd.options.app},
      {"-prefsdir", &cmd.options.prefsdir},
      {"-resources", &cmd.resources},
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    bool matched = false;
    for (const ValueOption& option : valueOptions) {
      if (word != option.name) continue;
      matched = true;
      // An option as the last word has no value, so it is an error rather than being ignored.
      if (i + 1 >= args.size()) {
        cmd.error = word + " needs a value";
        return cmd;
      }
      *option.value = args[++i];
    }
    if (matched) continue;
    if (word == "--yes") cmd.headless = true;
    else if (word == "--no-backup") cmd.makeBackup = false;
    else if (word == "--open-demo-set") cmd.openDemoSet = true;
    else if (word == "--help" || word == "-h") cmd.help = true;
    else {
      // Every word that is neither an option, a value nor a flag ends parsing here, including an
      // empty word.
      cmd.error = "unknown argument " + word;
      return cmd;
    }
  }
  return cmd;
}

std::string installerUsageText(const std::string& program) {
  return "Usage: " + program +
         " -liveapp <Live program> [-app <demo set folder/>] [-prefsdir <Live preferences folder>]\n"
         "       [-resources <installer resources folder>] [--yes [--no-backup] [--open-demo-set]]\n"
         "Installs Tolvane into Live's User Library. --yes installs without a window, accepting the\n"
         "licence agreement and replacing an earlier installation (after a zip backup unless\n"
         "--no-backup is given).\n";
}

}  // namespace tolvane::installer
