/*
 * Checks parseCommandLine against a table of argument lists, each with its expected action, its
 * file list and whether an error message is set. It also checks the names built for decollected
 * and upgraded output files.
 */
#include <gtest/gtest.h>

#include "livesettool/CommandLine.h"
#include "livesettool/DropView.h"

namespace tolvane::livesettool {
namespace {

using Action = CommandLine::Action;

TEST(CommandLine, Forms) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    std::vector<std::filesystem::path> files;
  };
  // No arguments opens the window, and "--" ends options so "--odd.als" is taken as a file. An
  // action without files, two actions, a file without an action and an unknown option are all
  // errors.
  const Case cases[] = {
      {{}, Action::window, {}},
      {{"--help"}, Action::help, {}},
      {{"--decollect", "a.als", "b c.als"}, Action::decollect, {"a.als", "b c.als"}},
      {{"--upgrade", "g.adg"}, Action::upgrade, {"g.adg"}},
      {{"--upgrade", "--", "--odd.als"}, Action::upgrade, {"--odd.als"}},
      {{"--upgrade"}, Action::error, {}},
      {{"--upgrade", "a.als", "--decollect", "b.als"}, Action::error, {}},
      {{"a.als"}, Action::error, {}},
      {{"--frobnicate"}, Action::error, {}},
  };
  for (const Case& c : cases) {
    CommandLine cmd = parseCommandLine(c.args);
    EXPECT_EQ(cmd.action, c.action) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cmd.files, c.files) << ::testing::PrintToString(c.args);
    // An error message is expected exactly when the action is error.
    EXPECT_EQ(cmd.error.empty(), c.action != Action::error);
  }
}

TEST(CommandLine, OutputNames) {
  EXPECT_EQ(decollectedPath("/music/My Set.als"), "/music/My Set_decollected.als");
  EXPECT_EQ(upgradedPath("/music/My Set.als"), "/music/My Set_upgraded.als");
  // Only the last extension is split off, so the dot in "v1.2" stays in the stem.
  EXPECT_EQ(upgradedPath("/music/v1.2 Kit.adg"), "/music/v1.2 Kit_upgraded.adg");
  EXPECT_EQ(upgradedPath("relative.adv"), "relative_upgraded.adv");
}

}  // namespace
}  // namespace tolvane::livesettool
