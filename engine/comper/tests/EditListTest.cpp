// The overlap resolution and the gap filling as tables: each case gives the clips as the device
// sends them and the line of clips (start, length, in-point, filler) that must come out.

#include <gtest/gtest.h>

#include "engine/comper/EditList.h"

namespace tolvane {
namespace {

// One clip as the device sends it, in milliseconds. mode defaults to 1; the cases use 0 and 2 for
// clips that are not placed on their own.
struct Clip {
  const char* file;
  double at, length, in;
  bool legato = false;
  int mode = 1;
};

struct Placed {
  const char* file;  // "" for a filler
  double at, length, in;
};

// Keeps the clips in the order given; nothing is sorted here.
EditList makeList(const std::vector<Clip>& clips) {
  EditList list;
  for (const Clip& c : clips) {
    EditListEntry e;
    e.file = c.file;
    e.compositionTime = c.at;
    e.compositionDuration = c.length;
    e.videoStartTime = c.in;
    e.legato = c.legato;
    e.mode = c.mode;
    list.push_back(e);
  }
  return list;
}

// The sizes must match before any entry is compared. A filler is an entry with an empty file name,
// and it must also have its empty flag set. Only file, time, length and in-point are compared.
void expectLine(const EditList& got, const std::vector<Placed>& want, const std::string& name) {
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(name + " entry " + std::to_string(i));
    EXPECT_EQ(got[i].file, want[i].file);
    EXPECT_EQ(got[i].empty, std::string(want[i].file).empty());
    EXPECT_DOUBLE_EQ(got[i].compositionTime, want[i].at);
    EXPECT_DOUBLE_EQ(got[i].compositionDuration, want[i].length);
    EXPECT_DOUBLE_EQ(got[i].videoStartTime, want[i].in);
  }
}

struct CompCase {
  const char* name;
  double start, end;
  std::vector<Clip> clips;
  std::vector<Placed> resolved;  // after the overlap resolution
  std::vector<Placed> filled;    // after the gap filling
};

TEST(EditListTest, OverlapResolutionAndGapFilling) {
  // For example, in the third case b at 40.5 ms opens a chord and plays to 540.5. a then resumes
  // there with in-point 540.5 and length 1000 − 540.5 = 459.5. In the sixth case the end
  // 2100.15625 leaves 0.125 ms after c, enough for a filler.
  const std::vector<CompCase> cases = {
      {"second clip of a chord resumes after the first, filler to the end",
       0, 4000,
       {{"a", 0, 1000, 0}, {"b", 30, 3000, 100}},
       {{"a", 0, 1000, 0}, {"b", 1000, 2030, 1070}},
       {{"a", 0, 1000, 0}, {"b", 1000, 2030, 1070}, {"", 3030, 970, 0}}},
      {"a clip exactly 40 ms after the chord's opening belongs to the chord",
       0, 1000,
       {{"a", 0, 1000, 0}, {"b", 40, 500, 0}},
       {{"a", 0, 1000, 0}},
       {{"a", 0, 1000, 0}}},
      {"a clip more than 40 ms after opens a chord and cuts the earlier clip off",
       0, 1000,
       {{"a", 0, 1000, 0}, {"b", 40.5, 500, 0}},
       {{"a", 0, 1000, 0}, {"b", 40.5, 500, 0}, {"a", 540.5, 459.5, 540.5}},
       {{"a", 0, 1000, 0}, {"b", 40.5, 500, 0}, {"a", 540.5, 459.5, 540.5}}},
      {"a longer clip resumes when the shorter later one ends before the next chord",
       0, 5000,
       {{"a", 0, 4000, 0}, {"b", 1000, 1000, 0}, {"c", 4500, 500, 0}},
       {{"a", 0, 4000, 0}, {"b", 1000, 1000, 0}, {"a", 2000, 2000, 2000}, {"c", 4500, 500, 0}},
       {{"a", 0, 4000, 0}, {"b", 1000, 1000, 0}, {"a", 2000, 2000, 2000}, {"", 4000, 500, 0}, {"c", 4500, 500, 0}}},
      {"a legato clip lasts until the next chord, the last one until the end",
       0, 3000,
       {{"a", 0, 500, 0, true}, {"b", 1000, 200, 0, true}},
       {{"a", 0, 1000, 0}, {"b", 1000, 2000, 0}},
       {{"a", 0, 1000, 0}, {"b", 1000, 2000, 0}}},
      {"gaps of 500 ms and 0.125 ms get fillers, one of 0.03125 ms does not",
       0, 2100.15625,
       {{"a", 0, 1000, 0}, {"b", 1500, 500, 0}, {"c", 2000.03125, 100, 0}},
       {{"a", 0, 1000, 0}, {"b", 1500, 500, 0}, {"c", 2000.03125, 100, 0}},
       {{"a", 0, 1000, 0}, {"", 1000, 500, 0}, {"b", 1500, 500, 0}, {"c", 2000.03125, 100, 0}, {"", 2100.03125, 0.125, 0}}},
      {"a lead-in before the first clip gets a filler from the start",
       1000, 3000,
       {{"a", 1500, 1500, 0}},
       {{"a", 1500, 1500, 0}},
       {{"", 1000, 500, 0}, {"a", 1500, 1500, 0}}},
      {"a clip without the video bit is not placed but can resume",
       0, 3000,
       {{"v", 0, 1000, 0}, {"n", 20, 3000, 0, false, 0}},
       {{"v", 0, 1000, 0}, {"n", 1000, 2020, 980}},
       {{"v", 0, 1000, 0}, {"n", 1000, 2020, 980}}},
  };
  // Resolution gets only the comp end; the start is used only in gap filling. That is why the
  // lead-in case's resolved line has no filler before 1500.
  for (const CompCase& c : cases) {
    const EditList resolved = applyPolyphonyModeAndLegato(makeList(c.clips), c.end);
    expectLine(resolved, c.resolved, c.name);
    expectLine(fillGaps(resolved, c.start, c.end), c.filled, c.name);
  }
}

TEST(EditListTest, FirstEntryOpensAChordOnlyLaterThanMinus40) {
  // lastStart starts at -80 ms: an entry at -40 ms is within the window and is never placed.
  EXPECT_TRUE(applyPolyphonyModeAndLegato(makeList({{"a", -40, 100, 0}}), 1000).empty());
  EXPECT_EQ(applyPolyphonyModeAndLegato(makeList({{"a", -39.5, 100, 0}}), 1000).size(), 1u);
}

TEST(EditListTest, ListsWithoutVideoGiveNothing) {
  EXPECT_TRUE(applyPolyphonyModeAndLegato({}, 1000).empty());
  // Clips in modes 0 and 2 alone resolve to nothing, even when legato is set.
  EXPECT_TRUE(applyPolyphonyModeAndLegato(makeList({{"a", 0, 100, 0, false, 0}, {"b", 500, 100, 0, true, 2}}), 1000).empty());
  EXPECT_TRUE(fillGaps({}, 0, 1000).empty());
}

// Each field is printed with six decimals, and " (empty)" is appended only when empty is set.
TEST(EditListTest, DescriptionMarksFillers) {
  EditListEntry e;
  e.file = "/m/a.mov";
  e.compositionTime = 1;
  e.compositionDuration = 2;
  e.videoStartTime = 3;
  EXPECT_EQ(e.description(),
            "EditListEntry: filestart = 3.000000, compositionTime= 1.000000,  compositionDuration= 2.000000, file= /m/a.mov");
  e.empty = true;
  EXPECT_NE(e.description().find(" (empty)"), std::string::npos);
}

}  // namespace
}  // namespace tolvane
