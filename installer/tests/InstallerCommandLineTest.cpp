/*
 * Tests parseInstallerCommandLine on three kinds of input. With every option in mixed order, it
 * must fill the options, the resources folder and the headless, backup and demo set flags. With no
 * words it keeps the defaults, including backup on. A value-taking option without its value, an
 * unknown option or a bare word must each give an error, and --help must set help.
 */
#include <gtest/gtest.h>

#include "installer/InstallerCommandLine.h"

namespace tolvane::installer {
namespace {

TEST(InstallerCommandLine, Forms) {
  auto cmd = parseInstallerCommandLine({"-app", "/sets/", "--yes", "-liveapp", "/x/Live.app/Contents/MacOS/Live",
                                        "--no-backup", "-prefsdir", "/p", "-resources", "/r", "--open-demo-set"});
  EXPECT_EQ(cmd.error, "");
  EXPECT_EQ(cmd.options.liveapp, "/x/Live.app/Contents/MacOS/Live");
  EXPECT_EQ(cmd.options.app, "/sets/");
  EXPECT_EQ(cmd.options.prefsdir, "/p");
  EXPECT_EQ(cmd.resources, "/r");
  EXPECT_TRUE(cmd.headless);
  EXPECT_FALSE(cmd.makeBackup);
  EXPECT_TRUE(cmd.openDemoSet);

  auto plain = parseInstallerCommandLine({});
  EXPECT_EQ(plain.error, "");
  EXPECT_FALSE(plain.options.liveapp);
  EXPECT_FALSE(plain.headless);
  EXPECT_TRUE(plain.makeBackup);

  // "-liveapp" as the last word has no value after it, so it must be an error rather than an empty
  // path.
  EXPECT_NE(parseInstallerCommandLine({"-liveapp"}).error, "");
  EXPECT_NE(parseInstallerCommandLine({"--frobnicate"}).error, "");
  EXPECT_NE(parseInstallerCommandLine({"stray"}).error, "");
  EXPECT_TRUE(parseInstallerCommandLine({"--help"}).help);
}

}  // namespace
}  // namespace tolvane::installer
