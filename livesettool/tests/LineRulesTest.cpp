/*
 * Pins the single-line rules both passes rely on: how DropView classifies a line, how
 * decollectTypeLine rewrites a type value, where splitLines breaks text, and when a name counts as
 * whole. It also covers which table row a line selects, how kivDevice rebuilds lines, paths and
 * escaped values, and how DropCollector groups dropped files into lists.
 */
#include <gtest/gtest.h>

#include "livesettool/DropCollector.h"
#include "livesettool/DropView.h"
#include "livesettool/LiveSetText.h"
#include "livesettool/UpgradeTable.h"

namespace tolvane::livesettool {
namespace {

// Element lines are kLineRelativePathElement only when inRelativePath is true. Tags that merely
// begin with or contain a recognised name (RelativePathType, PathHint, UserName), an opening
// RelativePath tag with no Value, and the empty line all fall to kLineOther.
TEST(LineRules, Classification) {
  struct Case {
    const char* line;
    bool inRelativePath;
    int32_t type;
  };
  const Case cases[] = {
      {"\t<RelativePath Value=\"Tolvane/Fx.amxd\" />", false, kLineRelativePathValue},
      {"\t<RelativePathElement Id=\"0\" Dir=\"Tolvane\" />", true, kLineRelativePathElement},
      {"\t<RelativePathElement Id=\"0\" Dir=\"Tolvane\" />", false, kLineOther},
      {"\t<Path Value=\"/x/Tolvane/Fx.amxd\" />", false, kLinePath},
      {"\t<Name Value=\"Fx.amxd\" />", true, kLineName},
      {"\t<RelativePath>", true, kLineOther},
      {"\t<RelativePathType Value=\"3\" />", false, kLineOther},
      {"\t<PathHint>", false, kLineOther},
      {"\t<UserName Value=\"\" />", false, kLineOther},
      {"", false, kLineOther},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DropView::getLineType(c.line, c.inRelativePath), c.type) << c.line;
}

// A digit inside a longer number such as 13, or joined to an underscore, does not count. The first
// lone digit decides, and only a 3 there becomes 6, so Value 2 with Other 3 is kept, while Value 3
// with Other 3 changes only the first 3.
TEST(LineRules, DecollectRewritesOnlyAStandaloneThree) {
  const std::pair<const char*, const char*> cases[] = {
      {"\t\t<RelativePathType Value=\"3\" />", "\t\t<RelativePathType Value=\"6\" />"},
      {"<RelativePathType Value=\"1\" />", "<RelativePathType Value=\"1\" />"},
      {"<RelativePathType Value=\"2\" />", "<RelativePathType Value=\"2\" />"},
      {"<RelativePathType Value=\"0\" />", "<RelativePathType Value=\"0\" />"},
      {"<RelativePathType Value=\"13\" /> 3", "<RelativePathType Value=\"13\" /> 6"},
      {"<RelativePathType Value=\"3\" Other=\"3\" />", "<RelativePathType Value=\"6\" Other=\"3\" />"},
      {"<RelativePathType Value=\"2\" Other=\"3\" />", "<RelativePathType Value=\"2\" Other=\"3\" />"},
      {"<RelativePathType Value=\"_3\" />", "<RelativePathType Value=\"_3\" />"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decollectTypeLine(in), out) << in;
}

// CR and LF each end a line, so CRLF yields an empty line between them and a trailing LF yields a
// final empty one. U+2029, vertical tab, form feed and U+0085 also split, and empty input gives
// one empty line.
TEST(LineRules, SplitLinesKeepsEmptyLinesBetweenNewlineCharacters) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(splitLines("a\r\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(splitLines("a\nb\n"), (V{"a", "b", ""}));
  EXPECT_EQ(splitLines("a\xe2\x80\xa9" "b\x0b" "c\x0c" "d\xc2\x85" "e"), (V{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(splitLines("\xe2\x80\xa0x"), (V{"\xe2\x80\xa0x"}));  // U+2020 is not a newline
  EXPECT_EQ(splitLines(""), (V{""}));
}

// Text before the name inside the value (My) or after the suffix (.bak) rejects the match. With a
// suffix, the bare name also matches as a folder in a Dir attribute, while a longer name such as
// Fx Pro or Fxx does not. An empty name never matches.
TEST(LineRules, DeviceNamesMatchWholeNamesOnly) {
  struct Case {
    const char* line;
    const char* name;
    const char* suffix;
    bool match;
  };
  const Case cases[] = {
      {"<Name Value=\"Tolvane Fx.amxd\" />", "Tolvane Fx.amxd", "", true},
      {"<Path Value=\"/u/Tolvane/Tolvane Fx.amxd\" />", "Tolvane Fx.amxd", "", true},
      {"<Name Value=\"My Tolvane Fx.amxd\" />", "Tolvane Fx.amxd", "", false},
      {"<Name Value=\"Tolvane Fx.amxd.bak\" />", "Tolvane Fx.amxd", "", false},
      {"<Name Value=\"Tolvane Fx.amxd\" />", "Tolvane Fx", ".amxd", true},
      {"<Name Value=\"Tolvane Fx Pro.amxd\" />", "Tolvane Fx", ".amxd", false},
      {"<RelativePathElement Id=\"1\" Dir=\"Tolvane Fx\" />", "Tolvane Fx", ".amxd", true},
      {"<Name Value=\"Tolvane Fxx.amxd\" />", "Tolvane Fx", ".amxd", false},
      {"Tolvane Fx", "Tolvane Fx", "", true},
      {"anything", "", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(containsWholeName(c.line, c.name, c.suffix), c.match) << c.line << " / " << c.name;
}

// findTolvaneDevice2 returns the first row whose whole old name the line holds, so the Pro name
// skips the shorter row. findTolvaneDevice accepts only a newer path and name, rejecting old names
// and extended newer names.
TEST(LineRules, FirstTableRowWhoseWholeOldNameTheLineHolds) {
  DropView view;
  view.setTableFromText(
      "oldName,newerName,oldPath,newerPath\n"
      "Tolvane Fx,Tolvane Effect,Tolvane/,Tolvane/Effects/\n"
      "Tolvane Fx Pro,Tolvane Effect Pro,Tolvane/,Tolvane/Effects/\n");
  // Pointers into kivDevices() let the results be compared by row identity rather than by value.
  const kivDevice* shortRow = &view.kivDevices()[0];
  const kivDevice* longRow = &view.kivDevices()[1];
  EXPECT_EQ(view.findTolvaneDevice2("<Name Value=\"Tolvane Fx.amxd\" />"), shortRow);
  // The longer name begins with the shorter one; it belongs to its own row.
  EXPECT_EQ(view.findTolvaneDevice2("<Name Value=\"Tolvane Fx Pro.amxd\" />"), longRow);
  EXPECT_EQ(view.findTolvaneDevice2("<Name Value=\"NotTolvane Fx.amxd\" />"), nullptr);
  EXPECT_TRUE(view.findTolvaneDevice("<Path Value=\"/a/Tolvane/Effects/Tolvane Effect Pro.amxd\" />"));
  EXPECT_FALSE(view.findTolvaneDevice("<Path Value=\"/a/Tolvane/Effects/Tolvane Effect Pro2.amxd\" />"));
  EXPECT_FALSE(view.findTolvaneDevice("<Name Value=\"Tolvane Fx.amxd\" />"));  // an old name
}

// Rebuilt lines drop the source indentation. A relative path value becomes newerPath, newerName
// and .amxd; a name line becomes the newer name; an element line becomes one element per folder of
// newerPath, with Ids from 0. kLineOther and an unknown type such as 17 return the line unchanged.
TEST(LineBuilders, RebuildEachLineType) {
  kivDevice device("Tolvane Fx", "Tolvane Effect", "Tolvane/", "Tolvane/Effects/");
  using L = std::vector<std::string>;
  EXPECT_EQ(device.getNewLines("\t\t<RelativePath Value=\"Tolvane/Tolvane Fx.amxd\" />", kLineRelativePathValue),
            (L{"<RelativePath Value=\"Tolvane/Effects/Tolvane Effect.amxd\" />"}));
  EXPECT_EQ(device.getNewLines("\t\t<Name Value=\"Tolvane Fx.amxd\" />", kLineName),
            (L{"<Name Value=\"Tolvane Effect.amxd\" />"}));
  EXPECT_EQ(device.getNewLines("\t<RelativePathElement Id=\"0\" Dir=\"Old\" />", kLineRelativePathElement),
            (L{"<RelativePathElement Id=\"0\" Dir=\"Tolvane\" />", "<RelativePathElement Id=\"1\" Dir=\"Effects\" />"}));
  EXPECT_EQ(device.getNewLines("\t<Type Value=\"2\" />", kLineOther), (L{"\t<Type Value=\"2\" />"}));
  EXPECT_EQ(device.getNewLines("\t<Type Value=\"2\" />", 17), (L{"\t<Type Value=\"2\" />"}));
}

// The cut is at the suite folder, not at an earlier folder of the same name, and everything after
// it becomes newerPath plus the name, which stays the old one when newerName is empty. A path with
// no suite folder, one that only begins with the suite name, or an empty one is unchanged.
TEST(LineBuilders, PathIsCutAtTheSuiteFolderOnly) {
  kivDevice device("Tolvane Fx", "", "Tolvane/", "Tolvane/Effects/");
  const std::pair<const char*, const char*> cases[] = {
      // indentation and the User Library part stay; the name is the old name (no new one)
      {"\t\t\t<Path Value=\"/home/ann/Music/Ableton/User Library/Tolvane/Tolvane Fx.amxd\" />",
       "\t\t\t<Path Value=\"/home/ann/Music/Ableton/User Library/Tolvane/Effects/Tolvane Fx.amxd\" />"},
      // a user folder named like the suite comes before the suite folder: not cut there
      {"<Path Value=\"/home/Tolvane/Music/Ableton/User Library/Tolvane/Old/Tolvane Fx.amxd\" />",
       "<Path Value=\"/home/Tolvane/Music/Ableton/User Library/Tolvane/Effects/Tolvane Fx.amxd\" />"},
      // no suite folder: unchanged
      {"\t<Path Value=\"/home/ann/Music/Ableton/User Library/Presets/Tolvane Fx.amxd\" />",
       "\t<Path Value=\"/home/ann/Music/Ableton/User Library/Presets/Tolvane Fx.amxd\" />"},
      {"<Path Value=\"/home/ann/TolvaneSets/Tolvane Fx.amxd\" />",
       "<Path Value=\"/home/ann/TolvaneSets/Tolvane Fx.amxd\" />"},
      {"<Path Value=\"\" />", "<Path Value=\"\" />"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(device.getNewPath(in), out) << in;
}

// Ampersands and double quotes are written as &amp; and &quot;, and an old name is matched against
// its escaped form in the line.
TEST(LineBuilders, WrittenValuesAreXmlEscaped) {
  kivDevice device("Fx & Co", "Fx \"Pro\"", "Tolvane/", "Tolvane/A&B/");
  EXPECT_EQ(device.getNewName(), "<Name Value=\"Fx &quot;Pro&quot;.amxd\" />");
  EXPECT_EQ(device.getRelativePathElements()[1], "<RelativePathElement Id=\"1\" Dir=\"A&amp;B\" />");
  EXPECT_TRUE(device.lineHoldsOldName("<Name Value=\"Fx &amp; Co.amxd\" />"));
}

// complete with no open list gives nothing, and begin followed by addFile collects until complete
// returns the list. addFile without begin opens a list by itself, which open() reports until
// complete takes it.
TEST(DropCollector, OneListPerDrop) {
  DropCollector drops;
  EXPECT_FALSE(drops.complete());  // a complete without files gives nothing
  drops.begin();
  drops.addFile("/a/one.als");
  drops.addFile("/a/two.als");
  auto first = drops.complete();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 2u);
  drops.addFile("/a/three.als");  // no begin: a list of its own
  EXPECT_TRUE(drops.open());
  auto second = drops.complete();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::vector<std::filesystem::path>{"/a/three.als"});
  EXPECT_FALSE(drops.open());
}

}  // namespace
}  // namespace tolvane::livesettool
