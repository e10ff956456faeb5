#include "engine/playback/WarpMarkers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::LogCapture;
using testing::TempDir;
namespace fs = std::filesystem;

// ---- analysis files, built byte by byte ----

void appendDouble(std::string& bytes, double value) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

struct Marker {
  double seconds;
  double beat;
};

// An analysis file: some header bytes, the first "WarpMarker" (which is no record), then one
// record per marker: the tag, 4 bytes, the time and the beat, then a few filler bytes.
std::string analysisFile(const std::vector<Marker>& markers, bool withFirstTag = true) {
  std::string bytes("Ableton\x01\x02\x03 analysis", 20);
  if (withFirstTag) bytes += std::string("WarpMarker") + std::string("\x00\x07\x00\x00", 4);
  for (const Marker& m : markers) {
    bytes += "WarpMarker";
    bytes += std::string("\x10\x00\x00\x00", 4);
    appendDouble(bytes, m.seconds);
    appendDouble(bytes, m.beat);
    bytes += std::string("\xAA\x00\xBB", 3);
  }
  return bytes;
}

class WarpMarkersFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  WarpMarkers table;

  // Writes movie + ".asd" and returns the movie path.
  std::string writeAnalysis(const std::string& movie, const std::string& bytes) {
    dir.write(movie + ".asd", bytes);
    return (dir / movie).string();
  }
};

TEST_F(WarpMarkersFileTest, FirstTagIsNoMarker) {
  struct Case {
    const char* name;
    std::string bytes;
    int64_t count;
  };
  const Case cases[] = {
      {"no tag", std::string("nothing to see here", 19), 0},
      {"empty file", std::string(), 0},
      {"one tag", analysisFile({}), 0},
      {"two tags", analysisFile({{1.0, 2.0}}), 1},
      {"three tags", analysisFile({{0.0, 0.0}, {2.0, 4.0}}), 2},
      {"tag cut at the end", analysisFile({{0.0, 0.0}, {2.0, 4.0}}) + "WarpMark", 2},
  };
  for (const Case& c : cases) {
    std::string movie = writeAnalysis("clip.mov", c.bytes);
    table.file(movie, std::nullopt);
    EXPECT_EQ(table.markercount(), c.count) << c.name;
    EXPECT_TRUE(table.fileflag()) << c.name;
  }
  // The last table: beat 2 lies halfway between the two markers.
  EXPECT_DOUBLE_EQ(table.beat2time(2.0), 1.0);
}

TEST_F(WarpMarkersFileTest, OneMarkerTableAnswersTheFileStart) {
  table.file(writeAnalysis("one.mov", analysisFile({{3.0, 8.0}})), std::nullopt);
  ASSERT_EQ(table.markercount(), 1);
  for (double beat : {-10.0, 0.0, 8.0, 100.0}) EXPECT_DOUBLE_EQ(table.beat2time(beat), 0.0) << beat;
}

TEST_F(WarpMarkersFileTest, At502TagsTheFirst500RecordsStay) {
  std::vector<Marker> markers;
  for (int i = 0; i < 501; ++i) markers.push_back({i * 0.5, i * 1.0});  // 120 beats per minute
  table.file(writeAnalysis("long.mov", analysisFile(markers)), std::nullopt);
  ASSERT_EQ(table.markercount(), 500);
  EXPECT_DOUBLE_EQ(table.markerbeat(0), 0.0);
  EXPECT_DOUBLE_EQ(table.markerbeat(499), 499.0);
  EXPECT_DOUBLE_EQ(table.markertime(499), 249.5);
  EXPECT_DOUBLE_EQ(table.markertempo(498), 120.0);
  EXPECT_DOUBLE_EQ(table.beat2time(600.0), 300.0);  // extrapolated past the last stored marker
}

TEST_F(WarpMarkersFileTest, MarkerCutOffAtTheEndReadsZeroes) {
  LogCapture log;
  std::string bytes = analysisFile({{0.0, 0.0}, {2.0, 4.0}});
  bytes.resize(bytes.size() - 3 - 5);  // drop the filler and 5 bytes of the last beat
  table.file(writeAnalysis("cut.mov", bytes), std::nullopt);
  ASSERT_EQ(table.markercount(), 2);
  EXPECT_DOUBLE_EQ(table.markertime(1), 2.0);
  // Three bytes of 4.0 (0x4010000000000000) survive: all zero, the missing ones read as 0.
  EXPECT_DOUBLE_EQ(table.markerbeat(1), 0.0);
  EXPECT_TRUE(log.contains("cut off"));
  // Equal beats: no division by zero, no NaN.
  EXPECT_TRUE(std::isfinite(table.beat2time(1.0)));

  // Cut inside the time: the record still counts, with zeroes for what is missing.
  bytes = analysisFile({{0.0, 0.0}}) + "WarpMarker" + std::string("\x10\x00", 2);
  table.file(writeAnalysis("cut2.mov", bytes), std::nullopt);
  EXPECT_EQ(table.markercount(), 2);
  EXPECT_DOUBLE_EQ(table.beat2time(5.0), 0.0);
}

TEST_F(WarpMarkersFileTest, MarkersThatAreNotNumbersAreDropped) {
  LogCapture log;
  double nan = std::numeric_limits<double>::quiet_NaN();
  double inf = std::numeric_limits<double>::infinity();
  table.file(writeAnalysis("nan.mov", analysisFile({{0.0, 0.0}, {nan, 2.0}, {1.0, inf}, {2.0, 4.0}})), std::nullopt);
  ASSERT_EQ(table.markercount(), 2);
  EXPECT_DOUBLE_EQ(table.beat2time(2.0), 1.0);
  EXPECT_TRUE(log.contains("dropped 2 marker(s)"));
}

TEST_F(WarpMarkersFileTest, MissingFileEmptiesTheTable) {
  table.parseString(std::string("0 0 4 2"));
  ASSERT_EQ(table.markercount(), 2);
  table.file((dir / "absent.mov").string(), std::nullopt);
  EXPECT_EQ(table.markercount(), 0);
  EXPECT_DOUBLE_EQ(table.beat2time(4.0), 0.0);
  EXPECT_FALSE(WarpMarkers().parseFile());  // not meant to come from a file
}

// An analysis file's name that stands for a FIFO nobody writes (opening it for reading would
// wait for a writer, holding the Handler Queue for good) or for a device is not read: the table
// empties as for a missing file, with one log line.
TEST_F(WarpMarkersFileTest, WhatIsNotARegularFileIsNotRead) {
  ASSERT_EQ(::mkfifo((dir / "fifo.mov.asd").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.mov.asd");
  for (const char* movie : {"fifo.mov", "zero.mov"}) {
    SCOPED_TRACE(movie);
    testing::LogCapture log;
    table.parseString(std::string("0 0 4 2"));
    ASSERT_EQ(table.markercount(), 2);
    table.file((dir / movie).string(), std::nullopt);
    EXPECT_EQ(table.markercount(), 0);
    EXPECT_TRUE(log.contains("warp markers: ")) << movie;
    table.clear();
  }
}

TEST_F(WarpMarkersFileTest, ResolvesLinksAndLongPaths) {
  // The resolved path is kept in full however long it is (no fixed buffer).
  fs::path deep = dir.path();
  for (int i = 0; i < 9; ++i) deep /= std::string(200, static_cast<char>('a' + i));
  fs::create_directories(deep);
  std::string bytes = analysisFile({{0.0, 0.0}, {2.0, 4.0}});
  {
    std::ofstream out(deep / "real.mov.asd", std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
  }
  fs::create_symlink(deep / "real.mov.asd", dir / "link.mov.asd");
  table.file((dir / "link.mov").string(), std::nullopt);
  EXPECT_EQ(table.markercount(), 2);
  EXPECT_EQ(table.filename(), fs::canonical(deep / "real.mov.asd").string());
  EXPECT_GT(table.filename().size(), 1500u);

  // A path longer than the system's limit resolves to nothing and loads nothing.
  table.file((dir / std::string(5000, 'x')).string(), std::nullopt);
  EXPECT_EQ(table.markercount(), 0);
}

TEST_F(WarpMarkersFileTest, ReloadsOnlyWhenTheSourceChanged) {
  std::string movie = writeAnalysis("clip.mov", analysisFile({{0.0, 0.0}, {2.0, 4.0}}));
  EXPECT_TRUE(table.file2(movie, std::nullopt));  // first load
  EXPECT_FALSE(table.file2(movie, std::nullopt));
  EXPECT_DOUBLE_EQ(table.beat2time(4.0), 2.0);

  // A new modification date reloads.
  writeAnalysis("clip.mov", analysisFile({{0.0, 0.0}, {1.0, 4.0}}));
  fs::path asd = movie + ".asd";
  fs::last_write_time(asd, fs::last_write_time(asd) + std::chrono::seconds(10));
  EXPECT_TRUE(table.file2(movie, std::nullopt));
  EXPECT_DOUBLE_EQ(table.beat2time(4.0), 1.0);

  // Another movie reloads.
  std::string other = writeAnalysis("other.mov", analysisFile({{0.0, 0.0}, {4.0, 4.0}}));
  EXPECT_TRUE(table.file2(other, std::nullopt));
  EXPECT_DOUBLE_EQ(table.beat2time(4.0), 4.0);

  // A file that disappears empties the table on the next reload.
  fs::remove(other + ".asd");
  EXPECT_TRUE(table.file2(other, std::nullopt));
  EXPECT_EQ(table.markercount(), 0);
}

TEST_F(WarpMarkersFileTest, SwitchingBetweenTextAndFileReloads) {
  std::string movie = writeAnalysis("clip.mov", analysisFile({{0.0, 0.0}, {1.0, 4.0}}));
  const std::string text = "0 0 4 2";
  EXPECT_TRUE(table.file2(movie, text));
  EXPECT_DOUBLE_EQ(table.beat2time(4.0), 2.0);
  EXPECT_FALSE(table.file2(movie, text));

  EXPECT_TRUE(table.file2(movie, std::nullopt));
  EXPECT_DOUBLE_EQ(table.beat2time(4.0), 1.0);

  // The same text as before: the table holds the file's markers now, so the text loads again.
  EXPECT_TRUE(table.file2(movie, text));
  EXPECT_DOUBLE_EQ(table.beat2time(4.0), 2.0);
  EXPECT_FALSE(table.fileflag());

  // And back to the unchanged file.
  EXPECT_TRUE(table.file2(movie, std::nullopt));
  EXPECT_DOUBLE_EQ(table.beat2time(4.0), 1.0);
}

TEST_F(WarpMarkersFileTest, ClearMakesTheNextLoadHappen) {
  const std::string text = "0 0 4 2";
  EXPECT_TRUE(table.file2("", text));
  table.clear();
  EXPECT_EQ(table.markercount(), 0);
  EXPECT_TRUE(table.file2("", text));
  EXPECT_EQ(table.markercount(), 2);
}

// ---- the text form and beat2time ----

TEST(WarpMarkersText, TwoMarkersGiveOneTempo) {
  WarpMarkers table;
  EXPECT_TRUE(table.parseString(std::string("0 0 4 2")));
  ASSERT_EQ(table.markercount(), 2);
  EXPECT_DOUBLE_EQ(table.markertempo(0), 120.0);
  struct Case {
    double beat, seconds;
  };
  const Case cases[] = {{2, 1.0}, {8, 4.0}, {-4, -2.0}, {0, 0.0}, {4, 2.0}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(table.beat2time(c.beat), c.seconds) << c.beat;
}

TEST(WarpMarkersText, Beat2TimeInsideAndOutsideTheMarkers) {
  WarpMarkers table;
  // Beats 0, 4, 8 at 0 s, 2 s, 3 s: 120 then 240 beats per minute.
  ASSERT_TRUE(table.parseString(std::string("0 0 4 2 8 3")));
  struct Case {
    double beat, seconds;
  };
  const Case cases[] = {{-1, -0.5}, {0, 0.0}, {3, 1.5}, {4, 2.0}, {6, 2.5}, {8, 3.0}, {10, 3.5}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(table.beat2time(c.beat), c.seconds) << c.beat;
}

TEST(WarpMarkersText, DegenerateTablesStayFinite) {
  struct Case {
    const char* text;
    double beat;
    double seconds;
  };
  const Case cases[] = {
      {"", 1.0, 0.0},                // one empty word: odd, nothing loaded
      {"2 1", 5.0, 0.0},             // one marker
      {"0 0 0 1 4 3", 2.0, 2.0},     // equal beats, then 120 bpm from 1 s
      {"0 0 0 1 4 3", -1.0, 0.0},    // extrapolating through the segment of equal beats
      {"0 1 4 1 8 3", 2.0, 1.0},     // equal times: the segment has no duration
      {"0 1 4 1 8 3", 6.0, 2.0},
      {"0 1 0 1", 5.0, 1.0},         // both equal
      {"0  4 2", 2.0, 1.0},          // an empty word reads as 0
  };
  for (const Case& c : cases) {
    WarpMarkers table;
    table.parseString(std::string(c.text));
    double seconds = table.beat2time(c.beat);
    EXPECT_TRUE(std::isfinite(seconds)) << c.text;
    EXPECT_DOUBLE_EQ(seconds, c.seconds) << c.text << " @ " << c.beat;
  }
}

TEST(WarpMarkersText, OddTextKeepsTheTable) {
  WarpMarkers table;
  EXPECT_FALSE(table.parseString(std::nullopt));
  ASSERT_TRUE(table.parseString(std::string("0 0 4 2")));
  EXPECT_FALSE(table.parseString(std::string("0 0 4")));
  EXPECT_FALSE(table.parseString(std::string("0 0 4 2 ")));
  EXPECT_EQ(table.markercount(), 2);
  EXPECT_DOUBLE_EQ(table.beat2time(2), 1.0);
}

TEST(WarpMarkersText, SameTextIsNotParsedAgainUntilClear) {
  WarpMarkers table;
  const std::string text = "0 0 4 2";
  ASSERT_TRUE(table.parseString(text));
  table.setMarkercount(0);
  EXPECT_TRUE(table.parseString(text));  // the last parsed text: no change
  EXPECT_EQ(table.markercount(), 0);
  table.clear();
  EXPECT_TRUE(table.parseString(text));
  EXPECT_EQ(table.markercount(), 2);
}

TEST(WarpMarkersText, AtMost500Markers) {
  std::string text;
  for (int i = 0; i < 600; ++i) text += (i ? " " : "") + std::to_string(i) + " " + std::to_string(i * 0.5);
  WarpMarkers table;
  ASSERT_TRUE(table.parseString(text));
  EXPECT_EQ(table.markercount(), 500);
  EXPECT_DOUBLE_EQ(table.markerbeat(499), 499);
  EXPECT_DOUBLE_EQ(table.beat2time(550), 275);
}

TEST(WarpMarkersText, MarkercountIsClamped) {
  WarpMarkers table;
  table.setMarkercount(-1);
  EXPECT_EQ(table.markercount(), 0);
  table.setMarkercount(10000);
  EXPECT_EQ(table.markercount(), 500);
  EXPECT_TRUE(std::isfinite(table.beat2time(3)));
}

}  // namespace
}  // namespace tolvane
