/*
 * Round-trips typed values through a settings file. One Settings writes them and a fresh one reads
 * them back, with text holding line breaks, equals signs and backslashes kept intact. A string key
 * read as an int gives nothing, and the default file is placed under XDG_CONFIG_HOME.
 */
#include "engine/platform/Settings.h"

#include <gtest/gtest.h>

#include "testing/TestSupport.h"

namespace tolvane {
namespace {

TEST(Settings, ValuesSurviveAReloadIncludingLineBreaksAndEquals) {
  testing::TempDir dir;
  auto file = dir / "cfg/tolvane/settings";
  {
    Settings s(file);
    EXPECT_FALSE(s.getString("kivRendererID"));
    EXPECT_TRUE(s.setInt("kivRendererID", 16915200));
    EXPECT_TRUE(s.setString("weird", "a=b\nc\\d"));
    EXPECT_TRUE(s.setDouble("lastCheck", 1234.5));
  }
  Settings again(file);
  EXPECT_EQ(again.getInt("kivRendererID"), 16915200);
  EXPECT_EQ(again.getString("weird"), "a=b\nc\\d");
  EXPECT_EQ(again.getDouble("lastCheck"), 1234.5);
  EXPECT_FALSE(again.getInt("weird"));
  EXPECT_TRUE(again.remove("weird"));
  // Rereads the file, so the key stays gone only if remove wrote the removal out.
  again.reload();
  EXPECT_FALSE(again.getString("weird"));
}

TEST(Settings, DefaultFileFollowsXdgConfigHome) {
  setenv("XDG_CONFIG_HOME", "/some/where", 1);
  EXPECT_EQ(Settings::defaultFile(), "/some/where/tolvane/settings");
}

}  // namespace
}  // namespace tolvane
