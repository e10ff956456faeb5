/*
 * Tests csvRowsFromString with a parameterised table of texts and expected rows. It then tests how
 * DropView loads the upgrade table: which rows become devices, what is logged for refused rows,
 * how a missing or non-UTF-8 file leaves no table, and that the shipped table parses. Each
 * DropView test builds its own view, so no state carries over between tests.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "livesettool/DropView.h"
#include "livesettool/UpgradeTable.h"
#include "testing/TestSupport.h"

namespace tolvane::livesettool {
namespace {

using Rows = std::vector<CsvRow>;

// One test parameter: a readable case name, the CSV text and the rows it must produce.
struct CsvCase {
  const char* name;
  std::string text;
  Rows rows;
};

class CsvRowsFromString : public ::testing::TestWithParam<CsvCase> {};

TEST_P(CsvRowsFromString, ParsesRowsAndFields) {
  EXPECT_EQ(csvRowsFromString(GetParam().text), GetParam().rows) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CsvRowsFromString,
    ::testing::Values(
        CsvCase{"plain", "a,b,c\n1,2,3", {{"a", "b", "c"}, {"1", "2", "3"}}},
        CsvCase{"empty text", "", {}},
        CsvCase{"blank lines give no rows", "a,b\n\n\r\n\nc,d\n", {{"a", "b"}, {"c", "d"}}},
        CsvCase{"crlf rows", "a\r\nb\r\n", {{"a"}, {"b"}}},
        CsvCase{"unicode line separators", "a\xe2\x80\xa8" "b\xc2\x85" "c", {{"a"}, {"b"}, {"c"}}},
        CsvCase{"quoted comma", "\"x, y\",z", {{"x, y", "z"}}},
        CsvCase{"doubled quotes", "\"say \"\"hi\"\"\",b", {{"say \"hi\"", "b"}}},
        CsvCase{"line break inside quotes", "\"multi\r\nline\",b\nc", {{"multi\r\nline", "b"}, {"c"}}},
        CsvCase{"white space after a comma is skipped", "a,  b,\tc,\xc2\xa0" "d", {{"a", "b", "c", "d"}}},
        CsvCase{"white space at row start and before a comma stays", "  a ,b", {{"  a ", "b"}}},
        CsvCase{"empty middle field kept", "a,,c", {{"a", "", "c"}}},
        CsvCase{"empty last field dropped", "a,b,\nc", {{"a", "b"}, {"c"}}},
        CsvCase{"lone comma", ",", {{""}}},
        CsvCase{"quote inside unquoted field starts quoting", "ab\"c,d\"e,f", {{"abc,de", "f"}}},
        CsvCase{"text after a closing quote joins the field", "\"a\"b,c", {{"ab", "c"}}},
        CsvCase{"unterminated quote ends at the end", "\"abc,d", {{"abc,d"}}}),
    [](const auto& info) {
      // GoogleTest parameter names may hold only letters, digits and underscores, so every other
      // character of the case name becomes '_'.
      std::string n = info.param.name;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

// Only the "Tolvane Fx", "Tolvane Mix" and quoted rows make devices, and the extra fifth column is
// ignored. The quoted row shows that a comma and doubled quotes survive into the names.
TEST(UpgradeTable, SkipsHeaderBlankLinesAndRowsThatCannotMakeADevice) {
  testing::LogCapture log;
  DropView view;
  view.setTableFromText(
      "oldName,newerName,oldPath,newerPath\n"
      "\n"
      "Tolvane Fx,Tolvane Effect,Tolvane/,Tolvane/Effects/,ignored column\n"
      "Tolvane Mix,,Tolvane/,Tolvane/Mixing/\n"
      "Tolvane Short,New,Tolvane/,\n"       // last field empty: dropped, only three fields
      ",New,Tolvane/,Tolvane/X/\n"           // no old name
      "Tolvane Bad,New,Tolvane/,Tolvane\n"   // new folder without its final "/"
      "\"Tolvane, Quoted\",\"Say \"\"Hi\"\"\",Tolvane/,Tolvane/Odd/\n");
  ASSERT_TRUE(view.tableLoaded());
  const auto& devices = view.kivDevices();
  // Three devices come from the seven non-blank lines; the header and the three bad rows give
  // none.
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].oldName(), "Tolvane Fx");
  EXPECT_EQ(devices[0].getCurrentDeviceName(), "Tolvane Effect.amxd");
  EXPECT_EQ(devices[0].newerPath(), "Tolvane/Effects/");
  EXPECT_EQ(devices[1].getCurrentDeviceName(), "Tolvane Mix.amxd");  // empty newerName keeps the name
  EXPECT_EQ(devices[2].oldName(), "Tolvane, Quoted");
  EXPECT_EQ(devices[2].getCurrentDeviceName(), "Say \"Hi\".amxd");
  // Exactly three refusal lines are expected, one each for the short, nameless and slashless rows,
  // so the header row is skipped without one.
  EXPECT_EQ(log.count("Upgrade table row"), 3u);
  EXPECT_TRUE(log.contains("fewer than four fields"));
}

TEST(UpgradeTable, MissingOrNonUtf8TableLeavesNoTable) {
  testing::LogCapture log;
  testing::TempDir dir;
  DropView view;
  // A missing file is reported with an error line and leaves no table loaded.
  EXPECT_FALSE(view.readCSVData(dir / "UpgradeData.csv"));
  EXPECT_FALSE(view.tableLoaded());
  EXPECT_TRUE(log.contains("ERROR: cannot read the upgrade table"));

  // The bytes 0xff and 0xfe cannot occur in UTF-8, so this table is refused as a whole even though
  // its row has four fields.
  auto bad = dir.write("bad.csv", "oldName,newerName,oldPath,newerPath\n\xff\xfe,x,y,z/\n");
  EXPECT_FALSE(view.readCSVData(bad));
  EXPECT_FALSE(view.tableLoaded());

  // A later good file still loads on the same view after the failed reads.
  auto good = dir.write("good.csv", "oldName,newerName,oldPath,newerPath\nA,B,C/,Tolvane/D/\n");
  EXPECT_TRUE(view.readCSVData(good));
  EXPECT_EQ(view.kivDevices().size(), 1u);
}

TEST(UpgradeTable, ShippedTableParses) {
  DropView view;
  // Reads the table from the folder named by LIVESETTOOL_RESOURCE_DIR and only requires that it
  // loads.
  ASSERT_TRUE(view.readCSVData(std::filesystem::path(LIVESETTOOL_RESOURCE_DIR) / "UpgradeData.csv"));
  EXPECT_TRUE(view.tableLoaded());
}

}  // namespace
}  // namespace tolvane::livesettool
