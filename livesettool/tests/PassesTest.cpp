// Both passes end to end: sets built here, gzip-compressed with zlib's own writer, dropped on
// a DropView, and the copies read back with zlib's reader and compared line by line.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "livesettool/DropView.h"
#include "livesettool/tests/LiveSetFixtures.h"
#include "testing/TestSupport.h"

namespace tolvane::livesettool {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using fixtures::joinWith;

// The columns are oldName, newerName, oldPath and newerPath. The Pro row's old name begins with
// the first row's, which tests whole-name matching. The Mix row's empty newerName keeps the file
// name while its folder changes to Mixing.
constexpr const char* kTable =
    "oldName,newerName,oldPath,newerPath\n"
    "Tolvane Fx,Tolvane Effect,Tolvane/,Tolvane/Effects/\n"
    "Tolvane Fx Pro,Tolvane Effect Pro,Tolvane/,Tolvane/Effects/\n"
    "Tolvane Mix,,Tolvane/,Tolvane/Mixing/\n";

// A Live 11 set: one suite device collected into the project, one device of another maker,
// and one whose name merely contains a suite device's name.
const Lines kCollectedSet = {
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
    "<Ableton MajorVersion=\"5\" Creator=\"Ableton Live 11.3\">",
    "\t<LiveSet>",
    "\t\t<MxDeviceAudioEffect Id=\"1\">",
    "\t\t\t<MxDPatchRef Id=\"0\">",
    "\t\t\t\t<FileRef>",
    "\t\t\t\t\t<RelativePathType Value=\"3\" />",  // line 6: the one to change
    "\t\t\t\t\t<RelativePath Value=\"Presets/Audio Effects/Max Audio Effect/Imported/Tolvane Effect.amxd\" />",
    "\t\t\t\t\t<Path Value=\"/home/ann/Set Project/Presets/Audio Effects/Max Audio Effect/Imported/Tolvane Effect.amxd\" />",
    "\t\t\t\t</FileRef>",
    "\t\t\t</MxDPatchRef>",
    "\t\t</MxDeviceAudioEffect>",
    "\t\t<MxDeviceAudioEffect Id=\"2\">",
    "\t\t\t<MxDPatchRef Id=\"1\">",
    "\t\t\t\t<FileRef>",
    "\t\t\t\t\t<RelativePathType Value=\"3\" />",
    "\t\t\t\t\t<RelativePath Value=\"Presets/Other Vendor Delay.amxd\" />",
    "\t\t\t\t</FileRef>",
    "\t\t\t</MxDPatchRef>",
    "\t\t\t<MxDPatchRef Id=\"2\">",
    "\t\t\t\t<FileRef>",
    "\t\t\t\t\t<RelativePathType Value=\"3\" />",
    "\t\t\t\t\t<RelativePath Value=\"Presets/My Tolvane Effect.amxd\" />",
    "\t\t\t\t</FileRef>",
    "\t\t\t</MxDPatchRef>",
    "\t\t</MxDeviceAudioEffect>",
    "\t</LiveSet>",
    "</Ableton>",
    "",
};

// Holds no table name in any form, so decollect writes nothing and upgrade writes only a copy with
// converted line breaks.
const Lines kPlainSet = {
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
    "<Ableton MajorVersion=\"5\">",
    "\t<LiveSet>",
    "\t\t<Name Value=\"Drums\" />",
    "\t</LiveSet>",
    "</Ableton>",
    "",
};

// Takes the lines by value and swaps one, building an expected copy from its source.
Lines replaced(Lines lines, size_t index, std::string line) {
  lines[index] = std::move(line);
  return lines;
}

// Binary mode makes the bytes compare exactly, carriage returns included.
std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a fresh temporary folder and a DropView with kTable loaded, and every status
// message is recorded in order. log is declared first, so it is built before and destroyed after
// the folder and the view.
class LiveSetPasses : public ::testing::Test {
 protected:
  void SetUp() override {
    view.setTableFromText(kTable);
    view.setStatusListener([this](const std::string& status) { statuses.push_back(status); });
  }

  // Lines are joined with lineBreak, LF by default, and compressed with zlib's writer, so each
  // test chooses the input line ending.
  fs::path makeSet(const std::string& name, const Lines& lines, std::string_view lineBreak = "\n") {
    fs::path path = dir / name;
    fixtures::writeGzipFile(path, joinWith(lines, lineBreak));
    return path;
  }

  // Gives nullopt when no readable gzip copy exists, so comparing it with expected text also fails
  // when nothing was written.
  std::optional<std::string> copyOf(const std::string& name) { return fixtures::readGzipFile(dir / name); }

  testing::LogCapture log;
  testing::TempDir dir;
  DropView view;
  Lines statuses;
};

// ---- decollect ----

TEST_F(LiveSetPasses, DecollectChangesOnlySuiteBlocksAndJoinsWithCarriageReturns) {
  // Decollect is the starting mode. Only index 6, the type line of the block holding a table
  // device's newer name, becomes 6. The other vendor's device and the one whose name merely
  // contains a table name keep their 3. The copy joins lines with CR although the source used LF,
  // and the log lists the one index.
  auto set = makeSet("Live Set.als", kCollectedSet);
  // A snapshot that proves the dropped file stays byte for byte unchanged.
  const std::string before = fileBytes(set);
  ASSERT_TRUE(view.parseFiles({set}));  // decollect is the starting pass
  EXPECT_EQ(copyOf("Live Set_decollected.als"),
            joinWith(replaced(kCollectedSet, 6, "\t\t\t\t\t<RelativePathType Value=\"6\" />"), "\r"));
  EXPECT_EQ(fileBytes(set), before);  // the dropped file is never changed
  EXPECT_TRUE(log.contains("linesToChange (1): (6)"));
  EXPECT_EQ(statuses, (Lines{"Processing 'Live Set.als'", "Succesfully decollected 'Live Set.als'"}));
}

// splitLines treats CR and LF as separate breaks, so each CRLF yields an extra empty line, and the
// copy holds two CRs where the source had one CRLF.
TEST_F(LiveSetPasses, DecollectKeepsTheEmptyLineOfEveryCrLf) {
  auto set = makeSet("crlf.als", kCollectedSet, "\r\n");
  ASSERT_TRUE(view.parseFilesDecollect({set}));
  EXPECT_EQ(copyOf("crlf_decollected.als"),
            joinWith(replaced(kCollectedSet, 6, "\t\t\t\t\t<RelativePathType Value=\"6\" />"), "\r\r"));
}

// With no table device there is no copy, yet the pass reports success; infoText2 gives the last
// status.
TEST_F(LiveSetPasses, DecollectWithoutSuiteDeviceWritesNothingAndSucceeds) {
  auto set = makeSet("plain.als", kPlainSet);
  EXPECT_TRUE(view.parseFilesDecollect({set}));
  EXPECT_FALSE(fs::exists(dir / "plain_decollected.als"));
  EXPECT_EQ(view.infoText2(), "Succesfully decollected 'plain.als'");
}

TEST_F(LiveSetPasses, DecollectNestedReferencesChangeTheBlocksLastTypeLine) {
  // A Live 11 block holds the reference and, nested in its source context, the original one;
  // the block's last "RelativePathType" line is the one rewritten.
  const Lines set = {
      "<Ableton>",
      "\t<MxDPatchRef Id=\"7\">",
      "\t\t<FileRef>",
      "\t\t\t<RelativePathType Value=\"3\" />",
      "\t\t\t<RelativePath Value=\"Presets/Tolvane Mix.amxd\" />",
      "\t\t</FileRef>",
      "\t\t<SourceContext>",
      "\t\t\t<Value>",
      "\t\t\t\t<BranchSourceContext Id=\"0\">",
      "\t\t\t\t\t<OriginalFileRef>",
      "\t\t\t\t\t\t<FileRef Id=\"0\">",
      "\t\t\t\t\t\t\t<RelativePathType Value=\"3\" />",  // line 11
      "\t\t\t\t\t\t\t<Path Value=\"/home/ann/Music/Ableton/User Library/Tolvane/Tolvane Mix.amxd\" />",
      "\t\t\t\t\t\t</FileRef>",
      "\t\t\t\t\t</OriginalFileRef>",
      "\t\t\t\t</BranchSourceContext>",
      "\t\t\t</Value>",
      "\t\t</SourceContext>",
      "\t</MxDPatchRef>",
      "\t<MxDPatchRef Id=\"8\">",
      "\t\t<FileRef>",
      "\t\t\t<RelativePathType Value=\"1\" Extra=\"3\" />",  // line 21: first digit is 1
      "\t\t\t<Name Value=\"Tolvane Effect.amxd\" />",
      "\t\t</FileRef>",
      "\t</MxDPatchRef>",
      "</Ableton>",
  };
  auto path = makeSet("nested.als", set);
  ASSERT_TRUE(view.parseFilesDecollect({path}));
  EXPECT_EQ(copyOf("nested_decollected.als"),
            joinWith(replaced(set, 11, "\t\t\t\t\t\t\t<RelativePathType Value=\"6\" />"), "\r"));
  // Both blocks contribute an index, 11 and 21, though only 11 changes in the copy.
  EXPECT_TRUE(log.contains("linesToChange (2): (11, 21)"));
}

// The first block holds a newer name but no type line, which fails the whole file. An error is
// logged and no copy is written, even though the second block alone could be changed.
TEST_F(LiveSetPasses, DecollectDeviceBlockWithoutTypeLineFails) {
  const Lines set = {
      "<Ableton>",
      "\t<MxDPatchRef Id=\"0\">",
      "\t\t<FileRef>",
      "\t\t\t<Name Value=\"Tolvane Effect.amxd\" />",
      "\t\t</FileRef>",
      "\t</MxDPatchRef>",
      "\t<MxDPatchRef Id=\"1\">",
      "\t\t<RelativePathType Value=\"3\" />",
      "\t\t<Name Value=\"Tolvane Mix.amxd\" />",
      "\t</MxDPatchRef>",
      "</Ableton>",
  };
  auto path = makeSet("broken.als", set);
  EXPECT_FALSE(view.parseFilesDecollect({path}));
  EXPECT_TRUE(log.contains("ERROR: Has detected device, but not the line to change"));
  EXPECT_FALSE(fs::exists(dir / "broken_decollected.als"));
  EXPECT_EQ(view.infoText2(), "Failed decollecting 'broken.als'");
}

// ---- upgrade ----

TEST_F(LiveSetPasses, UpgradeRebuildsAnOldStyleReference) {
  const Lines set = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
      "<Ableton MajorVersion=\"4\">",
      "\t<MxDeviceAudioEffect Id=\"1\">",
      "\t\t<MxDPatchRef Id=\"0\">",
      "\t\t\t<FileRef>",
      "\t\t\t\t<HasRelativePath Value=\"true\" />",
      "\t\t\t\t<RelativePathType Value=\"3\" />",
      "\t\t\t\t<RelativePath>",
      "\t\t\t\t\t<RelativePathElement Id=\"0\" Dir=\"Presets\" />",
      "\t\t\t\t\t<RelativePathElement Id=\"1\" Dir=\"Audio Effects\" />",
      "\t\t\t\t\t<RelativePathElement Id=\"2\" Dir=\"Tolvane\" />",
      "\t\t\t\t</RelativePath>",
      "\t\t\t\t<Name Value=\"Tolvane Fx.amxd\" />",
      "\t\t\t\t<Type Value=\"2\" />",
      "\t\t\t\t<Path Value=\"/home/ann/Music/Ableton/User Library/Tolvane/Tolvane Fx.amxd\" />",
      "\t\t\t</FileRef>",
      "\t\t</MxDPatchRef>",
      "\t\t<Name Value=\"Tolvane Fx.amxd\" />",  // outside the block: unchanged
      "\t</MxDeviceAudioEffect>",
      "</Ableton>",
  };
  // Rebuilt lines lose their indentation, and the three element lines become two built from
  // newerPath. The type line keeps 3 and the name after the block is untouched.
  const Lines expected = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
      "<Ableton MajorVersion=\"4\">",
      "\t<MxDeviceAudioEffect Id=\"1\">",
      "\t\t<MxDPatchRef Id=\"0\">",
      "\t\t\t<FileRef>",
      "\t\t\t\t<HasRelativePath Value=\"true\" />",
      "\t\t\t\t<RelativePathType Value=\"3\" />",
      "\t\t\t\t<RelativePath>",
      "<RelativePathElement Id=\"0\" Dir=\"Tolvane\" />",
      "<RelativePathElement Id=\"1\" Dir=\"Effects\" />",
      "\t\t\t\t</RelativePath>",
      "<Name Value=\"Tolvane Effect.amxd\" />",
      "\t\t\t\t<Type Value=\"2\" />",
      "\t\t\t\t<Path Value=\"/home/ann/Music/Ableton/User Library/Tolvane/Effects/Tolvane Effect.amxd\" />",
      "\t\t\t</FileRef>",
      "\t\t</MxDPatchRef>",
      "\t\t<Name Value=\"Tolvane Fx.amxd\" />",
      "\t</MxDeviceAudioEffect>",
      "</Ableton>",
  };
  auto path = makeSet("Old Set.als", set);
  // Index 0 selects upgrade, which mode() reports as false.
  view.radioButtonAction(0);
  ASSERT_FALSE(view.mode());
  ASSERT_TRUE(view.parseFiles({path}));
  EXPECT_EQ(copyOf("Old Set_upgraded.als"), joinWith(expected, "\r"));
  EXPECT_EQ(statuses, (Lines{"Processing 'Old Set.als'", "Succesfully upgraded 'Old Set.als'"}));
}

TEST_F(LiveSetPasses, UpgradeRebuildsACurrentStyleReferenceAndKeepsForeignPaths) {
  const Lines set = {
      "<Ableton>",
      "	<MxDPatchRef Id=\"1\">",
      "		<FileRef>",
      "			<RelativePathType Value=\"6\" />",
      "			<RelativePath Value=\"Tolvane/Tolvane Mix.amxd\" />",
      "			<Path Value=\"C:/Users/ann/Documents/Ableton/User Library/Tolvane/Tolvane Mix.amxd\" />",
      "		</FileRef>",
      "		<SourceContext>",
      "			<OriginalFileRef>",
      "				<FileRef Id=\"0\">",
      "					<Path Value=\"/home/ann/Set Project/Presets/Tolvane Mix.amxd\" />",  // no suite folder
      "				</FileRef>",
      "			</OriginalFileRef>",
      "		</SourceContext>",
      "	</MxDPatchRef>",
      "	<MxDPatchRef Id=\"2\">",
      "		<FileRef>",
      "			<RelativePath Value=\"Tolvane/Tolvane Fx Pro.amxd\" />",
      "		</FileRef>",
      "	</MxDPatchRef>",
      "</Ableton>",
  };
  // The Mix row keeps the file name but moves it to Mixing in both the relative and the
  // drive-letter path. The nested path without the suite folder is left alone, and the second
  // block is upgraded with no type line at all.
  Lines expected = set;
  expected[4] = "<RelativePath Value=\"Tolvane/Mixing/Tolvane Mix.amxd\" />";  // empty newerName
  expected[5] = "			<Path Value=\"C:/Users/ann/Documents/Ableton/User Library/Tolvane/Mixing/Tolvane Mix.amxd\" />";
  // A longer table name that begins with a shorter one belongs to its own row.
  expected[17] = "<RelativePath Value=\"Tolvane/Effects/Tolvane Effect Pro.amxd\" />";
  // Upgrade accepts .adg, and the copy keeps the source's extension.
  auto path = makeSet("Group.adg", set);
  ASSERT_TRUE(view.parseFilesUpgrade({path}));
  EXPECT_EQ(copyOf("Group_upgraded.adg"), joinWith(expected, "\r"));
}

TEST_F(LiveSetPasses, UpgradeGivesEachRelativePathListOfABlockItsOwnElements) {
  const Lines set = {
      "<MxDPatchRef Id=\"0\">",
      "	<FileRef>",
      "		<RelativePath>",
      "			<RelativePathElement Id=\"0\" Dir=\"Tolvane\" />",
      "		</RelativePath>",
      "		<Name Value=\"Tolvane Fx.amxd\" />",
      "	</FileRef>",
      "	<OriginalFileRef>",
      "		<RelativePath>",
      "			<RelativePathElement Id=\"0\" Dir=\"Imported\" />",
      "			<RelativePathElement Id=\"1\" Dir=\"Tolvane\" />",
      "		</RelativePath>",
      "	</OriginalFileRef>",
      "</MxDPatchRef>",
  };
  const std::string element0 = "<RelativePathElement Id=\"0\" Dir=\"Tolvane\" />";
  const std::string element1 = "<RelativePathElement Id=\"1\" Dir=\"Effects\" />";
  // Both lists end with the same two elements from newerPath, whatever they held before, so the
  // first list grows by one line.
  const Lines expected = {
      set[0], set[1], set[2], element0, element1, set[4], "<Name Value=\"Tolvane Effect.amxd\" />",
      set[6], set[7], set[8], element0, element1, set[11], set[12], set[13],
  };
  auto path = makeSet("Preset.adv", set);
  ASSERT_TRUE(view.parseFilesUpgrade({path}));
  EXPECT_EQ(copyOf("Preset_upgraded.adv"), joinWith(expected, "\r"));
}

TEST_F(LiveSetPasses, UpgradeIgnoresSelfClosedReferences) {
  // An empty reference opens no block, so the lines after it keep their own meaning.
  const Lines set = {
      "<Ableton>",
      "	<MxDPatchRef />",
      "	<Name Value=\"Drums\" />",
      "	<MxDPatchRef Id=\"3\">",
      "		<Name Value=\"Tolvane Fx.amxd\" />",
      "	</MxDPatchRef>",
      "</Ableton>",
  };
  // The Drums name stays because no block is open there; only the name inside block 3 is rebuilt.
  Lines expected = set;
  expected[4] = "<Name Value=\"Tolvane Effect.amxd\" />";
  auto path = makeSet("empty ref.als", set);
  ASSERT_TRUE(view.parseFilesUpgrade({path}));
  EXPECT_EQ(copyOf("empty ref_upgraded.als"), joinWith(expected, "\r"));
}

// Even with nothing to rebuild, each accepted extension gets a copy whose LF breaks became CR.
TEST_F(LiveSetPasses, UpgradeWithoutMatchesStillWritesACarriageReturnCopy) {
  for (const char* extension : {"als", "adg", "adv"}) {
    auto path = makeSet(std::string("plain.") + extension, kPlainSet, "\n");
    ASSERT_TRUE(view.parseFilesUpgrade({path})) << extension;
    EXPECT_EQ(copyOf(std::string("plain_upgraded.") + extension), joinWith(kPlainSet, "\r"));
  }
}

// The earlier copy is replaced. Only again.als and its copy remain, both .als, so a leftover
// temporary file would show up in the loop.
TEST_F(LiveSetPasses, UpgradeReplacesAnEarlierCopyInOneStep) {
  auto path = makeSet("again.als", kPlainSet);
  dir.write("again_upgraded.als", "an earlier copy");
  ASSERT_TRUE(view.parseFilesUpgrade({path}));
  EXPECT_EQ(copyOf("again_upgraded.als"), joinWith(kPlainSet, "\r"));
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().extension(), ".als") << entry.path();  // no temporary file left
}

// ---- refusals ----

TEST_F(LiveSetPasses, WrongExtensionsAreRefusedExactly) {
  struct Case {
    bool decollect;
    const char* name;
    const char* log;
    const char* status;
  };
  // Extension checks are exact and case-sensitive: decollect accepts only .als, and upgrade
  // accepts .als, .adg or .adv. A refused file logs an error with its full path and ends the drop,
  // so the valid second file is never processed.
  const Case cases[] = {
      {true, "LOUD.ALS", "is not an .als file", "Failed decollecting 'LOUD.ALS'"},
      {true, "group.adg", "is not an .als file", "Failed decollecting 'group.adg'"},
      {false, "LOUD.ALS", "is not an .als, .adg or .adv file", "Failed upgrading 'LOUD.ALS'"},
      {false, "set.als.bak", "is not an .als, .adg or .adv file", "Failed upgrading 'set.als.bak'"},
      {false, "noextension", "is not an .als, .adg or .adv file", "Failed upgrading 'noextension'"},
  };
  for (const Case& c : cases) {
    // Log and statuses are cleared so each case is checked alone, and setMode picks the pass that
    // parseFiles runs.
    log.clear();
    statuses.clear();
    auto path = makeSet(c.name, kCollectedSet);
    auto second = makeSet("second.als", kCollectedSet);
    view.setMode(c.decollect);
    EXPECT_FALSE(view.parseFiles({path, second})) << c.name;
    EXPECT_TRUE(log.contains("ERROR: " + path.string() + " " + c.log)) << c.name;
    EXPECT_EQ(statuses, Lines{c.status});  // not even "Processing", and the drop ends
  }
  // No path contains an underscore, so neither file got a _decollected or _upgraded copy in any
  // case.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().string().find("_"), std::string::npos) << "no copy: " << entry.path();
}

TEST_F(LiveSetPasses, ThreeFilesWithABadOneInTheMiddle) {
  // In both modes, a not-gzip middle file stops the drop. The first file gets its copy, the second
  // fails, and the third is never processed, so it has no copy and no status.
  for (bool decollect : {true, false}) {
    testing::TempDir drop;
    statuses.clear();
    auto first = drop / "a.als";
    // Written uncompressed, so it fails the gzip check.
    auto second = drop.write("b.als", "<Ableton>not compressed</Ableton>");
    auto third = drop / "c.als";
    fixtures::writeGzipFile(first, joinWith(kCollectedSet, "\n"));
    fixtures::writeGzipFile(third, joinWith(kCollectedSet, "\n"));
    view.setMode(decollect);
    EXPECT_FALSE(view.parseFiles({first, second, third}));
    const std::string suffix = decollect ? "_decollected.als" : "_upgraded.als";
    EXPECT_TRUE(fs::exists(drop / ("a" + suffix)));
    EXPECT_FALSE(fs::exists(drop / ("b" + suffix)));
    EXPECT_FALSE(fs::exists(drop / ("c" + suffix)));
    EXPECT_TRUE(log.contains("ERROR: " + second.string() + " is not a valid live set (not gzip)"));
    const Lines expected = decollect
        ? Lines{"Processing 'a.als'", "Succesfully decollected 'a.als'", "Processing 'b.als'", "Failed decollecting 'b.als'"}
        : Lines{"Processing 'a.als'", "Succesfully upgraded 'a.als'", "Processing 'b.als'", "Failed upgrading 'b.als'"};
    EXPECT_EQ(statuses, expected);
  }
}

TEST_F(LiveSetPasses, BadContentIsRefusedWithOneLine) {
  struct Case {
    const char* name;
    std::string gzipText;  // empty: the file is written raw
    std::string raw;
    const char* log;
  };
  // Each bad input must give exactly one ERROR line with its reason and the failure status.
  const Case cases[] = {
      {"invalid.als", "\xc3\x28 not UTF-8", "", "is not a valid live set (no data)"},
      {"empty.als", "", "", "is not a valid live set (no data)"},
      {"cut.als", "", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xb3", 11), "is not a valid live set (damaged gzip data)"},
      {"missing.als", "", "-", "ERROR: cannot read"},
  };
  for (const Case& c : cases) {
    log.clear();
    // An empty raw writes gzipText compressed, which is empty for empty.al; a raw of - writes
    // nothing, leaving the file missing; any other raw string is written as is.
    fs::path path = dir / c.name;
    if (c.raw.empty())
      fixtures::writeGzipFile(path, c.gzipText);
    else if (c.raw != "-")
      dir.write(c.name, c.raw);
    EXPECT_FALSE(view.parseFilesUpgrade({path})) << c.name;
    EXPECT_EQ(log.count("ERROR"), 1u) << c.name;
    EXPECT_TRUE(log.contains(c.log)) << c.name;
    EXPECT_EQ(view.infoText2(), std::string("Failed upgrading '") + c.name + "'");
  }
}

TEST_F(LiveSetPasses, DecompressionBombIsRefused) {
  // About 4 MiB of short repeated lines compress below 262144 bytes. setMaxInflatedBytes(1u << 20)
  // caps inflation at 1048576, so the set is refused with that number in the message and gets no
  // copy.
  std::string huge;
  while (huge.size() < (4u << 20)) huge += "\t<Empty Value=\"\" />\n";
  auto path = dir / "bomb.als";
  fixtures::writeGzipFile(path, huge);
  ASSERT_LT(fs::file_size(path), 256u << 10);
  view.setMaxInflatedBytes(1u << 20);
  EXPECT_FALSE(view.parseFilesUpgrade({path}));
  EXPECT_TRUE(log.contains("is not a valid live set (more than 1048576 bytes when decompressed)"));
  EXPECT_FALSE(fs::exists(dir / "bomb_upgraded.als"));
}

// A directory with a file inside takes the copy's name, so the replacing write fails. The error is
// logged, the status says failed, and the directory's content survives.
TEST_F(LiveSetPasses, WriteFailureIsReported) {
  auto path = makeSet("blocked.als", kPlainSet);
  fs::create_directory(dir / "blocked_upgraded.als");
  dir.write("blocked_upgraded.als/keep", "x");
  EXPECT_FALSE(view.parseFilesUpgrade({path}));
  EXPECT_TRUE(log.contains("ERROR: failed to write new file"));
  EXPECT_EQ(view.infoText2(), "Failed upgrading 'blocked.als'");
  EXPECT_TRUE(fs::exists(dir / "blocked_upgraded.als/keep"));
}

// A DropView with no table refuses in its default decollect mode, logs that it lacks the table and
// writes no copy.
TEST_F(LiveSetPasses, WithoutATableNothingIsReportedAsDone) {
  DropView bare;
  auto path = makeSet("set.als", kCollectedSet);
  EXPECT_FALSE(bare.parseFiles({path}));
  EXPECT_TRUE(log.contains("without the upgrade table"));
  EXPECT_EQ(bare.infoText2(), "Failed decollecting 'set.als'");
  EXPECT_FALSE(fs::exists(dir / "set_decollected.als"));
}

}  // namespace
}  // namespace tolvane::livesettool
