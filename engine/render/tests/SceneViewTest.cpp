// Frame-buffer sets: the rotation of the four sets between rendering and display, as tables of
// starting states and the outcome of one operation; sizes; the fence stored with a set.

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cmath>

#include "engine/render/SceneView.h"
#include "testing/GLTest.h"

namespace tolvane {
namespace {

using S = SceneViewState;

// One set's starting condition in a table row: its state, the render timestamp of the frame it
// holds, and whether it is locked. It is unlocked by default, so most rows give only two values.
struct SetState {
  S state;
  uint64_t renderTs;
  bool locked = false;
};

// Forces the manager's four sets into the given conditions slot by slot, so each case starts from
// a fixed layout instead of being reached through render and display calls. It expects exactly
// four sets.
void arrange(SceneViewManager& manager, const std::array<SetState, 4>& sets) {
  for (size_t i = 0; i < 4; ++i) {
    const auto& view = manager.SceneViews()[i];
    view->setState(sets[i].state);
    view->setRenderTimestamp(sets[i].renderTs);
    // The tables read back three values: 77 means the search left the set alone, 0 means the
    // display search freed it, and 1 means freeSceneViewsOlderThan freed it.
    view->setLastDisplayTimestamp(77);  // so that a reset to 0 or 1 shows
    view->setLocked(sets[i].locked);
  }
}

// Maps a returned set back to its slot by pointer identity, giving -1 for null or a pointer not
// held by the manager. This lets the tables name the expected choice as an index, with -1 for
// none.
int indexOf(const SceneViewManager& manager, const std::shared_ptr<SceneView>& view) {
  for (size_t i = 0; i < 4; ++i)
    if (manager.SceneViews()[i] == view) return static_cast<int>(i);
  return -1;
}

// Each row puts the four sets into a known layout and asks for a set to show that is not older
// than t. It then checks which slot was chosen and that the chosen set came back locked. It also
// checks every set's state and display timestamp, and that any set freed by the search also lost
// its render timestamp.
TEST(SceneViewManagerTest, DisplaySearchTable) {
  struct Case {
    const char* name;
    std::array<SetState, 4> before;
    // The render timestamp of the last frame shown. Frames rendered for an earlier time count as
    // old.
    uint64_t t;
    int chosen;  // -1: none
    std::array<S, 4> after;
    // Display timestamps expected after the search (77: untouched).
    std::array<uint64_t, 4> displayTs;
    // Frames rendered for this time or later wait for a later refresh.
    uint64_t waitingFrom = UINT64_MAX;
  };
  // An unlocked set ready for rendering with no frame, used for slots that play no part in a row.
  const SetState free{S::kAvailableForRender, 0};
  // Reading the rows: in "order decides, not age", set 0 holds 200 and set 1 holds 100, both at
  // least t = 50, and slot 0 wins by coming first. In "nothing new", set 3 holds frame 30, below
  // 50, so it is freed with both timestamps 0, and re-display set 2 is chosen again.
  const Case cases[] = {
      {"fresh manager: nothing to show", {free, free, free, free}, 0, -1,
       {S::kAvailableForRender, S::kAvailableForRender, S::kAvailableForRender, S::kAvailableForRender},
       {77, 77, 77, 77}},
      {"two new frames: the first in order is shown, the other waits",
       {SetState{S::kAvailableForDisplay, 100}, SetState{S::kAvailableForDisplay, 200}, free, free}, 50, 0,
       {S::kDisplayInProgress, S::kAvailableForDisplay, S::kAvailableForRender, S::kAvailableForRender},
       {77, 77, 77, 77}},
      {"order decides, not age",
       {SetState{S::kAvailableForDisplay, 200}, SetState{S::kAvailableForDisplay, 100}, free, free}, 50, 0,
       {S::kDisplayInProgress, S::kAvailableForDisplay, S::kAvailableForRender, S::kAvailableForRender},
       {77, 77, 77, 77}},
      {"nothing new: the last shown set again, an old frame freed with both times 0",
       {free, free, SetState{S::kAvailableForReDisplay, 40}, SetState{S::kAvailableForDisplay, 30}}, 50, 2,
       {S::kAvailableForRender, S::kAvailableForRender, S::kDisplayInProgress, S::kAvailableForRender},
       {77, 77, 77, 0}},
      {"a frame rendered for exactly T qualifies",
       {SetState{S::kAvailableForReDisplay, 10}, SetState{S::kAvailableForDisplay, 50}, free, free}, 50, 1,
       {S::kAvailableForRender, S::kDisplayInProgress, S::kAvailableForRender, S::kAvailableForRender},
       {77, 77, 77, 77}},
      {"the later of two re-display sets is the candidate; the other is freed",
       {SetState{S::kAvailableForReDisplay, 10}, free, SetState{S::kAvailableForReDisplay, 20}, free}, 50, 2,
       {S::kAvailableForRender, S::kAvailableForRender, S::kDisplayInProgress, S::kAvailableForRender},
       {77, 77, 77, 77}},
      {"only old frames and no re-display set: nothing changes",
       {SetState{S::kAvailableForDisplay, 10}, SetState{S::kAvailableForDisplay, 20}, free, free}, 50, -1,
       {S::kAvailableForDisplay, S::kAvailableForDisplay, S::kAvailableForRender, S::kAvailableForRender},
       {77, 77, 77, 77}},
      {"locked sets are skipped and not tidied",
       {SetState{S::kAvailableForDisplay, 100, true}, SetState{S::kAvailableForDisplay, 10, true},
        SetState{S::kAvailableForDisplay, 60}, free},
       50, 2, {S::kAvailableForDisplay, S::kAvailableForDisplay, S::kDisplayInProgress, S::kAvailableForRender},
       {77, 77, 77, 77}},
      {"a frame for a later refresh, finished early, waits; the one for this refresh is shown",
       {SetState{S::kAvailableForDisplay, 200}, SetState{S::kAvailableForDisplay, 100}, free, free}, 50, 1,
       {S::kAvailableForDisplay, S::kDisplayInProgress, S::kAvailableForRender, S::kAvailableForRender},
       {77, 77, 77, 77}, 200},
      {"only a frame for a later refresh: the last shown set again, the new frame kept",
       {SetState{S::kAvailableForReDisplay, 40}, SetState{S::kAvailableForDisplay, 200}, free, free}, 50, 0,
       {S::kDisplayInProgress, S::kAvailableForDisplay, S::kAvailableForRender, S::kAvailableForRender},
       {77, 77, 77, 77}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager for each row, so no state from an earlier row reaches the next.
    SceneViewManager manager(64, 36);
    arrange(manager, c.before);
    // Rows that keep the default waitingFrom of UINT64_MAX hold no frame at or above it, so none
    // of their frames is held back for a later refresh.
    const auto chosen = manager.lockAndGetSceneViewForDisplayNotOlderThan(c.t, c.waitingFrom);
    EXPECT_EQ(indexOf(manager, chosen), c.chosen);
    if (chosen) {
      // The chosen set must be locked; locked sets are skipped by later searches and by
      // freeSceneViewsOlderThan, as the "locked sets" rows show.
      EXPECT_TRUE(chosen->locked());
    }
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(manager.SceneViews()[i]->state(), c.after[i]) << "set " << i;
      EXPECT_EQ(manager.SceneViews()[i]->lastDisplayTimestamp(), c.displayTs[i]) << "set " << i;
      // A set freed by the search must also have render timestamp 0, so it cannot still look as if
      // it holds a frame.
      if (c.displayTs[i] == 0) {
        EXPECT_EQ(manager.SceneViews()[i]->renderTimestamp(), 0u) << "set " << i;
      }
    }
  }
}

// freeSceneViewsOlderThan(t) returns to rendering only unlocked sets waiting for display whose
// frame is older than t. In the first row set 0 (100 < 200) is freed. Set 1 (exactly 200), the
// re-display set and the locked displaying set stay.
TEST(SceneViewManagerTest, FreeOlderThanTable) {
  struct Case {
    std::array<SetState, 4> before;
    uint64_t t;
    std::array<S, 4> after;
  };
  const SetState free{S::kAvailableForRender, 0};
  const Case cases[] = {
      // Only unlocked finished frames older than T go; re-display and display sets stay.
      {{SetState{S::kAvailableForDisplay, 100}, SetState{S::kAvailableForDisplay, 200},
        SetState{S::kAvailableForReDisplay, 10}, SetState{S::kDisplayInProgress, 10, true}},
       200,
       {S::kAvailableForRender, S::kAvailableForDisplay, S::kAvailableForReDisplay, S::kDisplayInProgress}},
      {{SetState{S::kAvailableForDisplay, 100, true}, free, free, free}, 200,
       {S::kAvailableForDisplay, S::kAvailableForRender, S::kAvailableForRender, S::kAvailableForRender}},
  };
  for (const Case& c : cases) {
    SceneViewManager manager(64, 36);
    arrange(manager, c.before);
    manager.freeSceneViewsOlderThan(c.t);
    for (size_t i = 0; i < 4; ++i) {
      const auto& view = manager.SceneViews()[i];
      EXPECT_EQ(view->state(), c.after[i]) << "set " << i;
      // A set counts as freed only if it went from waiting for display to free. Only such a set
      // should carry display timestamp 1; every other set keeps 77.
      const bool freed = c.before[i].state == S::kAvailableForDisplay && c.after[i] == S::kAvailableForRender;
      EXPECT_EQ(view->lastDisplayTimestamp(), freed ? 1u : 77u) << "set " << i;
    }
  }
}

// The render loop's own sequence: render, show, free what is older than the frame shown.
TEST(SceneViewManagerTest, RenderAndDisplayRotation) {
  // Nothing has been rendered, so even t = 0 finds no set to show.
  SceneViewManager manager(64, 36);
  EXPECT_EQ(manager.lockAndGetSceneViewForDisplayNotOlderThan(0), nullptr);

  // Render sets are handed out in slot order, 0 then 1, and each stays locked for rendering until
  // it is marked for display.
  auto first = manager.lockAndGetSceneViewForRender();
  auto second = manager.lockAndGetSceneViewForRender();
  ASSERT_EQ(indexOf(manager, first), 0);
  ASSERT_EQ(indexOf(manager, second), 1);
  first->setRenderTimestamp(100);
  second->setRenderTimestamp(200);
  manager.unlockRenderedSceneViewAndMarkForDisplay(first);
  manager.unlockRenderedSceneViewAndMarkForDisplay(second);

  // Starting below both frames, 100 and 200 both qualify, and slot 0 is chosen as the first in
  // order.
  uint64_t prevShown = 50;
  auto shown = manager.lockAndGetSceneViewForDisplayNotOlderThan(prevShown);
  ASSERT_EQ(shown, first);
  // The next search uses the shown frame's timestamp, 100, as its floor.
  prevShown = shown->renderTimestamp();
  manager.unlockDisplayedSceneViewAndMarkForReDisplay(shown);
  // Freeing below 100 changes nothing here: set 1 holds 200, and set 0 is now a re-display set,
  // which this call leaves alone.
  manager.freeSceneViewsOlderThan(prevShown);
  EXPECT_EQ(second->state(), S::kAvailableForDisplay);

  // With floor 100, set 1 (200) qualifies. Because there is a newer frame to show, the search
  // frees the old re-display set 0, as checked two lines below.
  shown = manager.lockAndGetSceneViewForDisplayNotOlderThan(prevShown);
  ASSERT_EQ(shown, second);
  EXPECT_EQ(first->state(), S::kAvailableForRender);  // the re-display set was freed
  manager.unlockDisplayedSceneViewAndMarkForReDisplay(shown);

  // Nothing new rendered: the same frame again.
  shown = manager.lockAndGetSceneViewForDisplayNotOlderThan(200);
  // With nothing newer, the search hands back the re-display set instead of null.
  EXPECT_EQ(shown, second);
  manager.unlockDisplayedSceneViewAndMarkForReDisplay(shown);
}

// A frame that finished before its refresh waits for it; rendered again for the same time, the
// new frame replaces the waiting one instead of taking another set.
TEST(SceneViewManagerTest, AFrameRenderedAgainForItsTimeReplacesTheOneWaiting) {
  SceneViewManager manager(64, 36);
  auto first = manager.lockAndGetSceneViewForRender();
  first->setRenderTimestamp(200);
  manager.unlockRenderedSceneViewAndMarkForDisplay(first);
  // With waitingFrom 200 the frame for 200 is held back: nothing is returned, though t = 0 would
  // let it qualify, and the set stays waiting for display.
  EXPECT_EQ(manager.lockAndGetSceneViewForDisplayNotOlderThan(0, 200), nullptr);
  EXPECT_EQ(first->state(), S::kAvailableForDisplay);

  // The render side gets a different free set, since the first still holds its waiting frame.
  auto again = manager.lockAndGetSceneViewForRender();
  ASSERT_NE(again, first);
  again->setRenderTimestamp(200);
  // Marking a second frame with the same timestamp for display frees the set holding the earlier
  // one, so only one frame per refresh waits.
  manager.unlockRenderedSceneViewAndMarkForDisplay(again);
  EXPECT_EQ(first->state(), S::kAvailableForRender);
  EXPECT_EQ(again->state(), S::kAvailableForDisplay);

  // At its refresh it is shown.
  EXPECT_EQ(manager.lockAndGetSceneViewForDisplayNotOlderThan(0, 300), again);
}

// Three sets wait for display and one is locked for display, so no render set is free. Freeing
// below 25 releases slots 0 (10) and 1 (20) but not slot 2 (30) or the locked one. Exactly two
// render locks then succeed, in slot order.
TEST(SceneViewManagerTest, NoFreeSetUntilTheDisplaySideFreesOne) {
  SceneViewManager manager(64, 36);
  arrange(manager, {SetState{S::kAvailableForDisplay, 10}, SetState{S::kAvailableForDisplay, 20},
                    SetState{S::kAvailableForDisplay, 30}, SetState{S::kDisplayInProgress, 5, true}});
  EXPECT_EQ(manager.lockAndGetSceneViewForRender(), nullptr);
  manager.freeSceneViewsOlderThan(25);
  EXPECT_EQ(indexOf(manager, manager.lockAndGetSceneViewForRender()), 0);
  EXPECT_EQ(indexOf(manager, manager.lockAndGetSceneViewForRender()), 1);
  EXPECT_EQ(manager.lockAndGetSceneViewForRender(), nullptr);
}

// Each of the five states has its own name string. The out-of-range value 9 gives "undefined
// state".
TEST(SceneViewManagerTest, StateNamesAndDescription) {
  EXPECT_EQ(SceneViewManager::stateString(S::kAvailableForRender), "kSceneViewStateAvailableForRender");
  EXPECT_EQ(SceneViewManager::stateString(S::kRenderInProgress), "kSceneViewStateRenderInProgress");
  EXPECT_EQ(SceneViewManager::stateString(S::kAvailableForDisplay), "kSceneViewStateAvailableForDisplay");
  EXPECT_EQ(SceneViewManager::stateString(S::kDisplayInProgress), "kSceneViewStateDisplayInProgress");
  EXPECT_EQ(SceneViewManager::stateString(S::kAvailableForReDisplay), "kSceneViewStateAvailableForReDisplay");
  EXPECT_EQ(SceneViewManager::stateString(static_cast<S>(9)), "undefined state");
  SceneViewManager manager(64, 36);
  const std::string text = manager.description();
  // Four newlines, one per set. A fresh set reads as free and unlocked, with rts, dts and rdur all
  // 0.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_NE(text.find("state=kSceneViewStateAvailableForRender locked=0 rts=0 dts=0 rdur=0"), std::string::npos);
}

// Fractional sizes lose their fraction: 1280.7 x 720.2 becomes 1280 x 720 in the view's size and
// in every buffer.
TEST(SceneViewTest, SizesAndReshape) {
  SceneView view(1280.7, 720.2);
  EXPECT_EQ(view.size(), (SizeD{1280, 720}));
  EXPECT_EQ(view.destinationFBO()->Width(), 1280u);
  EXPECT_EQ(view.utilityBuffer1()->Height(), 720u);
  // Each buffer's description is its name followed by the size printed as doubles.
  EXPECT_EQ(view.composerLayerCrossfadeAFBO()->description(), "sceneview.crossfaderFBO A(1280.000000,720.000000)");
  EXPECT_EQ(view.utilityBuffer0()->description(), "sceneview.blendBuffer[0](1280.000000,720.000000)");

  // Reshaping to the size the view already has marks no buffer for rebuild.
  view.reshapeToSize(1280, 720);
  for (const auto* target : {&view.destinationFBO(), &view.composerLayerCrossfadeAFBO(), &view.composerLayerCrossfadeBFBO(),
                             &view.utilityFBO(), &view.utilityBuffer0(), &view.utilityBuffer1()})
    EXPECT_FALSE((*target)->needsRebuild());
  // A new size marks all six buffers for rebuild, and they report the new size at once.
  view.reshapeToSize(640, 360);
  for (const auto* target : {&view.destinationFBO(), &view.composerLayerCrossfadeAFBO(), &view.composerLayerCrossfadeBFBO(),
                             &view.utilityFBO(), &view.utilityBuffer0(), &view.utilityBuffer1()}) {
    EXPECT_TRUE((*target)->needsRebuild());
    EXPECT_EQ((*target)->Width(), 640u);
    EXPECT_EQ((*target)->Height(), 360u);
  }
}

// Each dimension is checked on its own. Zero, negative, infinite or NaN becomes 1, so -5 x 20
// gives 1 x 20 and 3 x NaN gives 3 x 1. A width of 0.5 also ends up as 1.
TEST(SceneViewTest, ZeroAndBadSizesBecomeOneByOne) {
  struct Case {
    double w, h;
    SizeD expected;
  };
  for (const Case& c : {Case{0, 0, {1, 1}}, Case{-5, 20, {1, 20}}, Case{0.5, INFINITY, {1, 1}}, Case{3, NAN, {3, 1}}}) {
    SceneView view(c.w, c.h);
    EXPECT_EQ(view.size(), c.expected) << c.w << "x" << c.h;
    EXPECT_EQ(view.destinationFBO()->Width(), static_cast<uint32_t>(c.expected.width));
    EXPECT_EQ(view.destinationFBO()->Height(), static_cast<uint32_t>(c.expected.height));
  }
  // reshapeToSize applies the same rule: 0 x 0 becomes 1 x 1 in the buffers too.
  SceneView view(10, 10);
  view.reshapeToSize(0, 0);
  EXPECT_EQ(view.size(), (SizeD{1, 1}));
  EXPECT_EQ(view.utilityFBO()->Width(), 1u);
}

// These cases need a GL context for fences and texture reads, unlike the state-only tests above.
class SceneViewGLTest : public testing::GLTest {};

// A finished set carries the fence of its frame; a context that shows it waits on it before
// sampling, and sees the whole frame.
TEST_F(SceneViewGLTest, AFinishedSetCarriesItsFrameFence) {
  SceneViewManager manager(8, 8);
  auto view = manager.lockAndGetSceneViewForRender();
  ASSERT_NE(view, nullptr);
  // A set handed out for rendering carries no fence until its frame is marked for display.
  EXPECT_FALSE(view->hasRenderFence());
  view->destinationFBO()->BindFBO();
  testing::fillRect(0, 0, 8, 8, {10, 200, 30, 255});
  view->setRenderTimestamp(1);
  manager.unlockRenderedSceneViewAndMarkForDisplay(view);
  EXPECT_TRUE(view->hasRenderFence());

  auto shown = manager.lockAndGetSceneViewForDisplayNotOlderThan(0);
  ASSERT_EQ(shown, view);
  // Waiting on the stored fence before reading means the whole fill is visible; the first pixel's
  // red, green and blue must match the fill colour.
  shown->waitForRenderOnGPU();
  const auto pixels = testing::readTexture(shown->destinationFBO()->RenderTexture());
  EXPECT_EQ(pixels[0], 10);
  EXPECT_EQ(pixels[1], 200);
  EXPECT_EQ(pixels[2], 30);
  manager.unlockDisplayedSceneViewAndMarkForReDisplay(shown);
}

}  // namespace
}  // namespace tolvane
