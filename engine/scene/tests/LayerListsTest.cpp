// The track layer lists built from tables of track states (no GL), and the rebuild trigger.
// Expected lists are written from the rules in LayerLists.h, by plane name; "X" is the crossfade
// mixer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/playback/DeviceState.h"
#include "engine/scene/GlobalState.h"
#include "engine/scene/LayerLists.h"
#include "engine/scene/TrackGL.h"

namespace tolvane {
namespace {

using Names = std::vector<std::string>;

// One row of a case table: the values that Scene copies into the DeviceState of one track.
struct Track {
  std::string name;
  // The track number that orders every list; a negative number such as -1 keeps the track out of
  // all of them, as the "without a number" case expects.
  int32_t nr;
  int32_t type = 1;  // 1 normal, 2 return, 3 group
  int32_t side = 1;  // 0 A, 1 none, 2 B
  bool active = true;
  // A member of group "5" carries 6 here, and 0 leaves the track at the top level.
  int32_t parent = 0;  // parent group's number + 1
};

// Registered tracks with their planes and states, kept alive for the test.
struct Scene {
  // For each row, builds a plane named after the track and a state holding the row's values,
  // attaches the state to the plane and registers a record with no handler. planes, states and
  // records stay index-aligned, which children() relies on.
  explicit Scene(const std::vector<Track>& tracks) {
    // Named so that the mixer shows up as "X" in the expected master stacks and side lists.
    mixer->setName("X");
    for (const Track& t : tracks) {
      auto plane = std::make_shared<TexturedPlane>();
      plane->setName(t.name);
      auto state = std::make_shared<DeviceState>();
      state->trackNR = t.nr;
      state->trackType = static_cast<TrackType>(t.type);
      state->crossfadeAssign = crossfadeSideFromCode(t.side);
      state->active = t.active;
      state->parentTrackNR = t.parent;
      plane->setDeviceState(state);
      planes.push_back(plane);
      states.push_back(state);
      // Records follow the table order, so the table order is the registration order that equal
      // track numbers fall back on.
      records.push_back(TrackGL::trackGLWithHandler(nullptr, plane));
    }
  }
  // The defaults (beat 1, no alternation) keep every crossfaded plane. The mixer is passed in so
  // the builder can place it in the master stack.
  LayerLists build(int32_t beat = 1, bool beatAnimate = false) {
    return makeRenderAndBlendLists(records, beat, beatAnimate, mixer);
  }
  // Finds the plane by name and reads the children of the record at the same index. An unknown
  // name gives {"?"}, so a mistyped group fails its comparison instead of matching an empty list.
  Names children(const std::string& name) const {
    for (size_t i = 0; i < planes.size(); ++i)
      if (planes[i]->name() == name) {
        Names out;
        // The children are whatever the last build set, so a check is only meaningful after
        // build().
        for (const auto& p : records[i]->children()) out.push_back(p->name());
        return out;
      }
    return {"?"};
  }

  std::shared_ptr<TexturedPlane> mixer = std::make_shared<TexturedPlane>();
  std::vector<std::shared_ptr<TexturedPlane>> planes;
  std::vector<std::shared_ptr<DeviceState>> states;
  // Only the records reach the builder, so erasing a record unregisters its track while its plane
  // and state stay alive.
  std::vector<std::shared_ptr<TrackGL>> records;
};

// Turns a plane list into names so that an expectation is a list of strings and a mismatch prints
// both sides readably.
Names names(const LayerLists::Planes& planes) {
  Names out;
  for (const auto& p : planes) out.push_back(p->name());
  return out;
}

// One name list per LayerLists member, in the order the test compares them: active, side A, side
// B, master stack, returns, return sources, groups.
struct Expected {
  Names active, sideA, sideB, master, returns, sources, groups;
};

struct Case {
  const char* what;
  std::vector<Track> tracks;
  int32_t beat;
  bool beatAnimate;
  Expected expected;
  // Pairs of a group's name and its expected members, checked after the build.
  std::vector<std::pair<std::string, Names>> children;
};

class LayerListsTable : public ::testing::TestWithParam<Case> {};

// Each comparison carries the list's name, so a failing case says which list differs.
TEST_P(LayerListsTable, BuildsTheListsTheRulesGive) {
  const Case& c = GetParam();
  Scene scene(c.tracks);
  const LayerLists lists = scene.build(c.beat, c.beatAnimate);
  EXPECT_EQ(names(lists.activeObjects), c.expected.active) << "active";
  EXPECT_EQ(names(lists.composerLayersCrossfadeA), c.expected.sideA) << "side A";
  EXPECT_EQ(names(lists.composerLayersCrossfadeB), c.expected.sideB) << "side B";
  EXPECT_EQ(names(lists.masterStack), c.expected.master) << "master stack";
  EXPECT_EQ(names(lists.returns), c.expected.returns) << "returns";
  EXPECT_EQ(names(lists.returnTrackSources), c.expected.sources) << "return sources";
  EXPECT_EQ(names(lists.groupTrackObjects), c.expected.groups) << "groups";
  for (const auto& [group, members] : c.children) EXPECT_EQ(scene.children(group), members) << "children of " << group;
}

// Shorthands: side A, unassigned, side B.
Track onA(const char* n, int32_t nr, bool active = true) { return Track{n, nr, 1, 0, active, 0}; }
// Side code 2 puts the track on side B.
Track onB(const char* n, int32_t nr, bool active = true) { return Track{n, nr, 1, 2, active, 0}; }
// Unassigned normal track. It lands in the master stack unless a parent group takes it.
Track master(const char* n, int32_t nr, bool active = true, int32_t parent = 0) { return Track{n, nr, 1, 1, active, parent}; }
// Group track (type 3), unassigned and top-level unless told otherwise.
Track group(const char* n, int32_t nr, int32_t side = 1, bool active = true, int32_t parent = 0) {
  return Track{n, nr, 3, side, active, parent};
}

// In the first case, tracks 1 (A), 2, 3 (B) and 4 give the master stack 2, X, 4: the mixer stands
// where track 3, the highest crossfaded track, would be. In the beat case, 7 mod 3 = 1 picks "2"
// of A's three planes and 7 mod 2 = 1 picks "5" of B's two. The name generator uses the index
// because the descriptions contain spaces, which test names may not.
INSTANTIATE_TEST_SUITE_P(
    Tables, LayerListsTable,
    ::testing::Values(
        Case{"the mixer takes the place of the highest crossfaded track",
             {onA("1", 1), master("2", 2), onB("3", 3), master("4", 4)}, 1, false,
             {{"2", "4", "1", "3"}, {"1"}, {"3"}, {"2", "X", "4"}, {}, {"1", "2", "3", "4"}, {}}, {}},
        Case{"registration order does not matter, track numbers do",
             {master("4", 4), onB("3", 3), master("2", 2), onA("1", 1)}, 1, false,
             {{"2", "4", "1", "3"}, {"1"}, {"3"}, {"2", "X", "4"}, {}, {"1", "2", "3", "4"}, {}}, {}},
        Case{"only unassigned tracks: no mixer",
             {master("1", 1), master("2", 2), master("3", 3)}, 1, false,
             {{"1", "2", "3"}, {}, {}, {"1", "2", "3"}, {}, {"1", "2", "3"}, {}}, {}},
        Case{"crossfaded tracks above every unassigned one: the mixer on top",
             {master("1", 1), onA("2", 2), onB("3", 3)}, 1, false,
             {{"1", "2", "3"}, {"2"}, {"3"}, {"1", "X"}, {}, {"1", "2", "3"}, {}}, {}},
        Case{"inactive tracks are in no list",
             {onA("1", 1), master("2", 2, false), master("3", 3), onB("4", 4, false)}, 1, false,
             {{"3", "1"}, {"1"}, {}, {"X", "3"}, {}, {"1", "3"}, {}}, {}},
        Case{"a track without a number is in no list",
             {master("none", -1), master("1", 1)}, 1, false,
             {{"1"}, {}, {}, {"1"}, {}, {"1"}, {}}, {}},
        Case{"side values other than 0, 1, 2 put a track on no side",
             {Track{"9", 9, 1, 5, true, 0}, master("1", 1)}, 1, false,
             {{"1"}, {}, {}, {"1"}, {}, {"1", "9"}, {}}, {}},
        Case{"a return track is never on a side and ends the master stack",
             {Track{"r1", 100001, 2, 0, true, 0}, Track{"r2", 100002, 2, 1, true, 0}, Track{"r3", 100003, 2, 1, false, 0},
              master("1", 1), onA("2", 2)},
             1, false,
             {{"1", "2"}, {"2"}, {}, {"1", "X", "r1", "r2"}, {"r1", "r2"}, {"1", "2"}, {}}, {}},
        Case{"a group stacks its active members; they leave the master stack",
             {master("1", 1), group("5", 5), master("6", 6, true, 6), master("7", 7, true, 6), master("8", 8, false, 6),
              master("9", 9)},
             1, false,
             {{"1", "6", "7", "9"}, {}, {}, {"1", "5", "9"}, {}, {"1", "5", "6", "7", "9"}, {"5"}},
             {{"5", {"6", "7"}}, {"1", {}}, {"6", {}}}},
        Case{"nested groups: each group holds its own members",
             {group("1", 1), group("2", 2, 1, true, 2), master("3", 3, true, 3), master("4", 4, true, 2)}, 1, false,
             {{"3", "4"}, {}, {}, {"1"}, {}, {"1", "2", "3", "4"}, {"1", "2"}},
             {{"1", {"2", "4"}}, {"2", {"3"}}}},
        Case{"a group on side A carries its members through the crossfader",
             {group("5", 5, 0), master("6", 6, true, 6), master("7", 7, true, 6)}, 1, false,
             {{"6", "7"}, {"5"}, {}, {"X"}, {}, {"5", "6", "7"}, {"5"}}, {{"5", {"6", "7"}}}},
        Case{"an inactive group still takes its members off the master stack",
             {group("5", 5, 1, false), master("6", 6, true, 6), master("7", 7)}, 1, false,
             {{"6", "7"}, {}, {}, {"7"}, {}, {"6", "7"}, {}}, {{"5", {"6"}}}},
        Case{"beat alternation keeps the plane at beat modulo the count on each side",
             {onA("1", 1), onA("2", 2), onA("3", 3), onB("4", 4), onB("5", 5)}, 7, true,
             {{"2", "5"}, {"2"}, {"5"}, {"X"}, {}, {"1", "2", "3", "4", "5"}, {}}, {}},
        Case{"a negative beat wraps as an unsigned 64-bit number (2^64 - 1 is a multiple of 3)",
             {onA("1", 1), onA("2", 2), onA("3", 3)}, -1, true,
             {{"1"}, {"1"}, {}, {"X"}, {}, {"1", "2", "3"}, {}}, {}},
        Case{"beat alternation off keeps every plane",
             {onA("1", 1), onA("2", 2), onA("3", 3)}, 7, false,
             {{"1", "2", "3"}, {"1", "2", "3"}, {}, {"X"}, {}, {"1", "2", "3"}, {}}, {}},
        Case{"equal track numbers keep their registration order everywhere",
             {master("b", 2), master("a", 2), master("c", 1), onA("e", 3), onA("d", 3)}, 1, false,
             {{"c", "b", "a", "e", "d"}, {"e", "d"}, {}, {"c", "b", "a", "X"}, {}, {"c", "b", "a", "e", "d"}, {}}, {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

// The group's parent value 6 points at itself (5 + 1), yet its children hold only track 6.
TEST(LayerLists, AGroupDoesNotCountItselfAsItsMember) {
  Scene scene({group("5", 5, 1, true, 6), master("6", 6, true, 6)});
  scene.build();
  EXPECT_EQ(scene.children("5"), Names({"6"}));
}

// One record loses its state and another has no plane at all. Both are dropped, leaving only "1"
// in the master stack.
TEST(LayerLists, ARecordWithoutStateOrPlaneIsSkipped) {
  Scene scene({master("1", 1), master("2", 2)});
  scene.planes[1]->setDeviceState(nullptr);
  scene.records.push_back(TrackGL::trackGLWithHandler(nullptr, nullptr));
  EXPECT_EQ(names(scene.build().masterStack), Names({"1"}));
}

// ---- Rebuild trigger ----

std::vector<std::shared_ptr<DeviceState>> quietStates(size_t n, int32_t side) {
  // Each state is active on the given side with two change flags cleared. The other flags keep
  // DeviceState's defaults, which the first check in the next test requires to be false.
  std::vector<std::shared_ptr<DeviceState>> states;
  for (size_t i = 0; i < n; ++i) {
    auto s = std::make_shared<DeviceState>();
    s->active = true;
    s->crossfadeAssign = crossfadeSideFromCode(side);
    s->crossfadeChanged = false;
    s->trackNRchanged = false;
    states.push_back(s);
  }
  return states;
}

// Loops over pointers to bool members so that each flag in turn, set on the last of three quiet
// states, is shown to trigger on its own.
TEST(LayerListRebuildTrigger, EachTrackChangeFlagAsksForARebuild) {
  using Flag = bool DeviceState::*;
  for (Flag flag : {&DeviceState::crossfadeChanged, &DeviceState::trackNRchanged, &DeviceState::activeChanged,
                    &DeviceState::trackTypeChanged}) {
    auto states = quietStates(3, 1);
    EXPECT_FALSE(LayerListRebuildTrigger::trackFlagsChanged(states));
    (*states[2]).*flag = true;
    EXPECT_TRUE(LayerListRebuildTrigger::trackFlagsChanged(states));
  }
  // A change that the lists do not depend on does not.
  auto states = quietStates(2, 1);
  // The trigger ignores this flag, so setting it leaves the result false.
  states[0]->syphonNameChanged = true;
  EXPECT_FALSE(LayerListRebuildTrigger::trackFlagsChanged(states));
}

// Traced rows: two active on A, or three on B, give true. One on each side gives false. One active
// plus three inactive on A gives false, so inactive tracks do not count. No new beat, or
// alternation off, gives false even with two on A.
TEST(LayerListRebuildTrigger, ANewBeatNeedsANewPickOnlyWhenASideHasTwoActiveTracks) {
  struct Row {
    int onA, onB, inactiveOnA;
    bool beatChanged, beatAnimate, expected;
  };
  for (const Row& r : {Row{2, 0, 0, true, true, true}, Row{0, 3, 0, true, true, true}, Row{1, 1, 0, true, true, false},
                       Row{1, 0, 3, true, true, false}, Row{2, 0, 0, false, true, false},
                       Row{2, 2, 0, true, false, false}}) {
    // States are added in the order side A, side B, then the inactive ones on A, whose active flag
    // is cleared below.
    auto states = quietStates(static_cast<size_t>(r.onA), 0);
    for (auto& s : quietStates(static_cast<size_t>(r.onB), 2)) states.push_back(s);
    for (auto& s : quietStates(static_cast<size_t>(r.inactiveOnA), 0)) {
      s->active = false;
      states.push_back(s);
    }
    EXPECT_EQ(LayerListRebuildTrigger::beatNeedsNewPick(states, r.beatChanged, r.beatAnimate), r.expected)
        << r.onA << " on A, " << r.onB << " on B, " << r.inactiveOnA << " inactive on A";
  }
}

// A frame's beat flag says whether a new beat arrived since the previous frame (the global
// settings give it to one frame only: GlobalSettingsTest); the trigger acts on it in that frame
// when alternation is on, and not in a frame without it.
TEST(LayerListRebuildTrigger, ANewBeatRebuildsInItsOwnFrameWhenAlternationIsOn) {
  LayerListRebuildTrigger trigger;
  GlobalState gs;
  const auto states = quietStates(2, 0);
  gs.beatChanged = true;
  gs.beatAnimate = false;
  // Its result is ignored: the first call returns true regardless, and consuming it lets the next
  // call show how a beat without alternation is handled.
  trigger.needsRebuild(states, gs);  // the first frame builds anyway
  EXPECT_FALSE(trigger.needsRebuild(states, gs)) << "a new beat without alternation";

  gs.beatAnimate = true;
  // Same frame values, now with alternation on and two tracks on A, so the new beat asks for a
  // rebuild.
  EXPECT_TRUE(trigger.needsRebuild(states, gs));
  gs.beatChanged = false;
  EXPECT_FALSE(trigger.needsRebuild(states, gs)) << "the next frame, without a new beat";
}

// tracksChanged() sets a pending flag, and the next needsRebuild returns true once and clears it.
// A second call with nothing new returns false.
TEST(LayerListRebuildTrigger, ARegisteredOrUnregisteredTrackRebuildsInTheNextFrameOnly) {
  LayerListRebuildTrigger trigger;
  GlobalState gs;
  gs.beatChanged = false;
  const auto states = quietStates(2, 1);
  EXPECT_TRUE(trigger.needsRebuild(states, gs)) << "the first frame builds the lists";
  EXPECT_FALSE(trigger.needsRebuild(states, gs));
  trigger.tracksChanged();
  EXPECT_TRUE(trigger.tracksChangedPending());
  EXPECT_TRUE(trigger.needsRebuild(states, gs));
  EXPECT_FALSE(trigger.tracksChangedPending());
  EXPECT_FALSE(trigger.needsRebuild(states, gs));
}

// A track unregistered in a frame where no remaining track changes: without the trigger its plane
// would stay on side A, in the return sources and in its group until some later change.
TEST(LayerListRebuildTrigger, AnUnregisteredTrackLeavesNoGhostInTheLists) {
  // A group on A, tracks 2 and 3 on A, and track 4 on A whose parent value 2 makes it a member of
  // group 1.
  Scene scene({group("1", 1, 0), onA("2", 2, true), onA("3", 3, true), Track{"4", 4, 1, 0, true, 2}});
  LayerListRebuildTrigger trigger;
  GlobalState gs;
  gs.beatChanged = false;
  LayerLists lists = scene.build();
  // Uses up the first-frame rebuild, so the later true can only come from tracksChanged().
  trigger.needsRebuild(scene.states, gs);
  ASSERT_EQ(names(lists.composerLayersCrossfadeA), Names({"1", "2", "3", "4"}));
  ASSERT_EQ(scene.children("1"), Names({"4"}));

  // Track 4 and track 3 are unregistered between frames; nothing else changes.
  scene.records.erase(scene.records.begin() + 2, scene.records.end());
  std::vector<std::shared_ptr<DeviceState>> remaining(scene.states.begin(), scene.states.begin() + 2);
  // Clears the remaining flags, so no per-track flag can ask for the rebuild and only the pending
  // track change does.
  for (auto& s : remaining) s->crossfadeChanged = s->trackNRchanged = false;
  trigger.tracksChanged();
  ASSERT_TRUE(trigger.needsRebuild(remaining, gs));
  lists = scene.build();
  EXPECT_EQ(names(lists.composerLayersCrossfadeA), Names({"1", "2"}));
  EXPECT_EQ(names(lists.returnTrackSources), Names({"1", "2"}));
  EXPECT_EQ(names(lists.activeObjects), Names({"2"}));
  // After the rebuild group 1 reports no members, because its only member, track 4, is gone.
  EXPECT_EQ(scene.children("1"), Names({})) << "the group lets go of the removed member";
}

}  // namespace
}  // namespace tolvane
