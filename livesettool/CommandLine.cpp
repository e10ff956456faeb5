/*
 * Turns the argument list into a CommandLine. An empty list keeps the window action, and a leading
 * --help or -h asks for help. Otherwise the first argument must name a pass and every later
 * argument is a file. Any failure gives the error action with no files and a one-line reason.
 */
#include "livesettool/CommandLine.h"

#include "engine/platform/Log.h"

namespace tolvane::livesettool {
namespace {

struct PassOption {
  const char* name;
  CommandLine::Action action;
};
constexpr PassOption kPassOptions[] = {
    {"--decollect", CommandLine::Action::decollect},
    {"--upgrade", CommandLine::Action::upgrade},
};

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cmd;
  if (args.empty()) return cmd;
  // Every error path goes through this, so files gathered so far are dropped and the action and
  // reason are set together.
  auto fail = [&](std::string why) {
    cmd.action = CommandLine::Action::error;
    cmd.files.clear();
    cmd.error = std::move(why);
    return cmd;
  };
  const std::string& first = args[0];
  if (first == "--help" || first == "-h") {
    cmd.action = CommandLine::Action::help;
    return cmd;
  }
  const PassOption* pass = nullptr;
  for (const PassOption& option : kPassOptions)
    if (first == option.name) pass = &option;
  if (!pass) return fail("unknown option " + first);
  cmd.action = pass->action;
  bool optionsEnded = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Only the first "--" ends option parsing; after it every argument is a file, so {"--upgrade",
    // "--", "--x.adg"} yields the file "--x.adg".
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (!optionsEnded && arg.starts_with("--")) return fail("one pass per run: unexpected " + arg);
    cmd.files.emplace_back(arg);
  }
  if (cmd.files.empty()) return fail(std::string(pass->name) + " needs at least one file");
  return cmd;
}

std::string usageText(const std::string& program) {
  return stringFormat(
      "Usage: %s                        open the drop window\n"
      "       %s --decollect FILES...   decollect Live sets (.als)\n"
      "       %s --upgrade FILES...     upgrade Live sets, groups and presets (.als .adg .adv)\n"
      "Copies are written beside the files; the files themselves are never changed.\n",
      program.c_str(), program.c_str(), program.c_str());
}

}  // namespace tolvane::livesettool
