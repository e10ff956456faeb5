// The output window's controller against fake window, display and view ports: the output
// device's messages and their replies, the size presets, the display presets and the full-screen
// stages, display removal and the frame maths in the devices' y-up frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "engine/app/FullscreenWindowController.h"
#include "engine/app/OutputMenu.h"
#include "engine/app/OutputShortcuts.h"
#include "engine/app/OutputWindowPorts.h"
#include "engine/platform/Displays.h"
#include "engine/platform/Log.h"
#include "testing/GLTest.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

constexpr double kTitleBar = 22;

OutputDisplay makeDisplay(uint32_t number, RectD frame, std::string name = "") {
  OutputDisplay d;
  d.number = number;
  d.frame = frame;
  // A 30-point panel along the top.
  d.visibleFrame = RectD{frame.x, frame.y, frame.width, frame.height - 30};
  d.deviceSize = frame.size();
  if (!name.empty()) {
    d.vendor = 0x10AC;
    d.model = 0x4321;
    d.productName = name;
  }
  return d;
}

class FakeDisplays : public DisplayPort {
 public:
  std::vector<OutputDisplay> list;
  std::vector<OutputDisplay> displays() const override { return list; }
};

// Behaves like the SDL adapter: a title bar of 22 points on top, full screen fills the display
// under the frame's origin, "did" notifications come later on the main loop.
class FakeWindow : public WindowPort {
 public:
  FakeWindow(MainLoop& loop, FakeDisplays& displays) : loop_(loop), displays_(displays) {}
  FullscreenWindowController* controller = nullptr;
  RectD frameRect{0, 0, 640, 360 + kTitleBar};
  RectD savedFrame;
  bool fullscreen = false;
  bool titled = true;
  int level = -1;
  int toggles = 0;
  int raised = 0;
  std::vector<RectD> framesSet;

  RectD frame() const override { return frameRect; }
  double titleHeight() const { return titled ? kTitleBar : 0; }
  RectD frameRectForContentRect(const RectD& c) const override {
    return RectD{c.x, c.y, c.width, c.height + titleHeight()};
  }
  RectD contentRectForFrameRect(const RectD& f) const override {
    return RectD{f.x, f.y, f.width, f.height - titleHeight()};
  }
  void setFrame(const RectD& f) override {
    frameRect = f;
    framesSet.push_back(f);
  }
  // The content without the status bar's strip, as the SDL adapter answers.
  SizeD glAreaSize() const override {
    SizeD size = contentRectForFrameRect(frameRect).size();
    if (controller != nullptr && !controller->statusBarHidden()) size.height -= FullscreenWindowController::kStatusBarHeight;
    return size;
  }
  SizeD glAreaBackingSize() const override { return glAreaSize(); }
  bool isFullscreen() const override { return fullscreen; }
  void toggleFullScreen() override {
    ++toggles;
    if (!fullscreen) {
      controller->windowWillEnterFullScreen();
      savedFrame = frameRect;
      for (const OutputDisplay& d : displays_.list)
        if (rectContainsPoint(d.frame, PointD{frameRect.x, frameRect.y})) frameRect = d.frame;
      fullscreen = true;
      loop_.post([this] { controller->windowDidEnterFullScreen(); });
    } else {
      controller->windowWillExitFullScreen();
      frameRect = savedFrame;
      fullscreen = false;
      loop_.post([this] { controller->windowDidExitFullScreen(); });
    }
  }
  void setLevel(int l) override { level = l; }
  bool isTitled() const override { return titled; }
  void setTitled(bool t) override { titled = t; }
  void setTitle(const std::string&) override {}
  std::optional<uint32_t> displayNumber() const override {
    for (const OutputDisplay& d : displays_.list)
      if (rectContainsPoint(d.frame, PointD{frameRect.x, frameRect.y})) return d.number;
    return std::nullopt;
  }
  void makeKeyAndOrderFront() override { ++raised; }

 private:
  MainLoop& loop_;
  FakeDisplays& displays_;
};

class FakeView : public OutputViewPort {
 public:
  std::vector<SizeD> renderSizes;
  int stops = 0;
  int starts = 0;
  void setRenderSize(SizeD size) override { renderSizes.push_back(size); }
  void stopDisplayLink() override { ++stops; }
  void startDisplayLink() override { ++starts; }
  void changeViewportSize(SizeD) override {}
};

class FakeStatusBar : public StatusBarPort {
 public:
  std::vector<bool> shownCalls;
  std::string status;
  std::string resolution;
  void setStatusBarShown(bool shown) override { shownCalls.push_back(shown); }
  void setStatusText(const std::string& text) override { status = text; }
  void setResolutionText(const std::string& text) override { resolution = text; }
  bool shown() const { return !shownCalls.empty() && shownCalls.back(); }
};

class FakeSender : public MessageSender {
 public:
  std::vector<std::string> replies;
  void sendMessageToPipe(const std::string& text) override { replies.push_back(text); }
};

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    // Two 1920 × 1080 displays side by side, in the devices' frame.
    displays.list = {makeDisplay(69, {0, 0, 1920, 1080}, "DELL U2720Q"), makeDisplay(70, {1920, 0, 1920, 1080})};
    window.frameRect = RectD{100, 300, 640, 360 + kTitleBar};
    controller = std::make_shared<FullscreenWindowController>(loop, window, displays, view);
    window.controller = controller.get();
    controller->setHooks({[this] { ++quits; }, [this](int32_t id) { restartedWith = id; }});
    controller->setStatusBar(&statusBar);
    controller->initDefaultState({{"llvmpipe", 1, false}, {"Radeon", 2, false}}, 2);
    controller->setReplySender(sender);
  }

  // Runs the main loop's queued work, including what that work queues in turn.
  void drain() {
    for (int i = 0; i < 4; ++i) {
      loop.post([this] { loop.quit(0); });
      loop.run();
    }
  }
  void say(const Words& words) {
    controller->handleMessageFromPipe(words);
    drain();
  }
  std::vector<std::string> take() {
    std::vector<std::string> r = std::move(sender->replies);
    sender->replies.clear();
    return r;
  }
  static Words msg(std::initializer_list<std::string> rest) {
    Words w{"/global", "tOutput"};
    w.insert(w.end(), rest);
    return w;
  }
  std::string checkedTitle(const std::vector<SizeMenuItem>& items) {
    std::string t;
    for (const auto& i : items)
      if (i.checked) t += (t.empty() ? "" : "|") + i.title;
    return t;
  }

  testing::FakeClock clock;
  MainLoop loop;
  FakeDisplays displays;
  FakeWindow window{loop, displays};
  FakeView view;
  FakeStatusBar statusBar;
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  std::shared_ptr<FullscreenWindowController> controller;
  int quits = 0;
  int32_t restartedWith = -1;
};

const std::string kTwoDisplays = "\"Primary Display - DELL U2720Q (1920 x 1080)\" \"Secondary Display - Untitled Display (1920 x 1080)\"";

TEST(OutputSizes, MenusListThePresetsAndEndInADisabledCustomItem) {
  auto windowItems = makeSizeMenu(false);
  auto renderItems = makeSizeMenu(true);
  ASSERT_EQ(windowItems.size(), 17u);
  ASSERT_EQ(renderItems.size(), 16u);
  EXPECT_EQ(windowItems.front().title, "320x240 (4:3)");
  EXPECT_EQ(renderItems.front().title, "640x360 (16:9)");
  EXPECT_EQ(windowItems[12].title, "1920x1080 (16:9)");
  EXPECT_EQ(windowItems[15].title, "4096x2160 (2:1)");  // 1.9 as a float prints as 2
  for (auto* items : {&windowItems, &renderItems}) {
    EXPECT_EQ(items->back().title, "Custom");
    EXPECT_FALSE(items->back().enabled);
    EXPECT_EQ(items->back().size, (SizeD{-1, -1}));
  }
  // Marking: an exact match checks only that item; no match checks "Custom" when asked to.
  EXPECT_TRUE(selectMenuItemWithSize({1280, 720}, windowItems, true));
  EXPECT_EQ(std::count_if(windowItems.begin(), windowItems.end(), [](auto& i) { return i.checked; }), 1);
  EXPECT_FALSE(selectMenuItemWithSize({1000, 700}, windowItems, true));
  EXPECT_TRUE(windowItems.back().checked);
  EXPECT_FALSE(selectMenuItemWithSize({0, 0}, windowItems, false));
  EXPECT_EQ(std::count_if(windowItems.begin(), windowItems.end(), [](auto& i) { return i.checked; }), 0);
}

TEST_F(ControllerTest, DefaultStateIsA640x360FloatingWindowAtItsOwnCorner) {
  EXPECT_EQ(controller->glContentSize(), (SizeD{640, 360}));
  EXPECT_EQ(controller->glRenderSize(), (SizeD{640, 360}));
  EXPECT_EQ(view.renderSizes.back(), (SizeD{640, 360}));
  EXPECT_EQ(window.level, kWindowLevelFloating);
  EXPECT_TRUE(controller->onTopItem());
  EXPECT_TRUE(controller->statusBarHidden());
  // The window's top-left corner (y up: origin + height).
  EXPECT_EQ(controller->windowPosition(), (PointD{100, 300 + 360 + kTitleBar}));
  EXPECT_EQ(controller->rendererItems()[1].checked, true);
  EXPECT_EQ(controller->rendererItems()[0].checked, false);
}

// The frame keeps its top-left corner at the stored position; the GL area keeps the content size.
TEST_F(ControllerTest, WindowFrameHangsFromItsTopLeftCorner) {
  say(msg({"pos", "200", "900"}));
  say(msg({"windowsize", "1280x720"}));
  EXPECT_EQ(window.frameRect, (RectD{200, 900 - 720 - kTitleBar, 1280, 720 + kTitleBar}));
  // Without a title bar the content starts at the corner.
  say(msg({"titleBar", "0"}));
  EXPECT_EQ(window.frameRect, (RectD{200, 900 - 720, 1280, 720}));
  // Every frame change stops the display link around it.
  EXPECT_EQ(view.stops, view.starts);
  EXPECT_GT(view.stops, 0);
}

TEST(OutputFrame, WindowSystemAndDeviceFramesMirrorAtTheFirstDisplaysHeight) {
  // SDL: top-left (100, 50), 640 × 360, first display 1080 high → y-up bottom = 1080 − 410.
  EXPECT_EQ(toDeviceFrame(IntRect{100, 50, 640, 360}, 1080), (RectD{100, 670, 640, 360}));
  EXPECT_EQ(toWindowSystemFrame(RectD{100, 670, 640, 360}, 1080), (IntRect{100, 50, 640, 360}));
  // A display above the first one has a negative SDL y and a y-up origin above 1080.
  EXPECT_EQ(toDeviceFrame(IntRect{0, -1440, 2560, 1440}, 1080), (RectD{0, 1080, 2560, 1440}));
  // The devices' "pos" reaches 32 bits at both ends: the window system's values stay in range.
  constexpr int kLimit = 1 << 30;
  EXPECT_EQ(toWindowSystemFrame(RectD{-2147483648.0, -2147483648.0 - 382, 640, 382}, 1080),
            (IntRect{-kLimit, kLimit, 640, 382}));
  EXPECT_EQ(toWindowSystemFrame(RectD{2147483647.0, 2147483647.0, 640, 382}, 1080), (IntRect{kLimit, -kLimit, 640, 382}));
}

struct MessageCase {
  Words words;
  std::vector<std::string> replies;
  bool missing;  // "tOutput Error! Missing parameters" logged
};

TEST_F(ControllerTest, MessagesTable) {
  const std::vector<MessageCase> cases = {
      {msg({"onTop"}), {}, true},
      {msg({"pos", "10"}), {}, true},
      {msg({"windowsize"}), {}, true},
      {{"/global", "tOutput"}, {}, true},
      {msg({"nosuchkey", "1"}), {}, false},
      {msg({"windowsize", ""}), {}, false},
      {msg({"windowsize", "1280"}), {}, false},
      {msg({"windowsize", "0x0"}), {}, false},  // refused, logged
      {msg({"renderresolution", "1920x1080"}), {"rendersize 1920 1080"}, false},
      {msg({"renderresolution", "linked"}), {"rendersize 640 360"}, false},
      {msg({"getWindowPos"}), {"/output window 100 682"}, false},
      {msg({"getDisplayInfo"}), {"/output fullscreen 0 " + kTwoDisplays}, false},
      {msg({"fullscreenType", "9"}), {"/output fullscreen 0 " + kTwoDisplays}, false},
      {msg({"fullscreenType", "-1"}), {"/output fullscreen 0 " + kTwoDisplays}, false},
  };
  for (const MessageCase& c : cases) {
    testing::LogCapture log;
    // Start each case from the default state.
    controller->tOutputAutoSetRenderSize(false);
    take();
    say(c.words);
    EXPECT_EQ(take(), c.replies) << joinWords(c.words, 0, c.words.size());
    EXPECT_EQ(log.contains("tOutput Error! Missing parameters"), c.missing) << joinWords(c.words, 0, c.words.size());
  }
  EXPECT_EQ(controller->glContentSize(), (SizeD{640, 360}));  // no bad size got through
}

TEST_F(ControllerTest, WindowSizeMessagesMarkThePresetOrCustom) {
  say(msg({"windowsize", "1280x720"}));
  EXPECT_EQ(controller->glContentSize(), (SizeD{1280, 720}));
  EXPECT_EQ(window.glAreaSize(), (SizeD{1280, 720}));
  EXPECT_EQ(checkedTitle(controller->windowSizeItems()), "1280x720 (16:9)");
  say(msg({"windowsize", "1000x700"}));
  EXPECT_EQ(checkedTitle(controller->windowSizeItems()), "Custom");
  // Following the window, a new window size is also the render size.
  say(msg({"renderresolution", "linked"}));
  take();
  say(msg({"windowsize", "1920x1080"}));
  EXPECT_EQ(take(), (std::vector<std::string>{"rendersize 1920 1080"}));
  EXPECT_EQ(controller->glRenderSize(), (SizeD{1920, 1080}));
  // A render size of its own stops the following.
  say(msg({"renderresolution", "1080x1080"}));
  EXPECT_FALSE(controller->shouldAutoSetRenderSize());
  EXPECT_EQ(checkedTitle(controller->renderSizeItems()), "1080x1080 (1:1)");
}

TEST_F(ControllerTest, EveryWindowPresetFromTheMenuResizesAndReplies) {
  for (size_t i = 0; i < kSizePresets.size(); ++i) {
    take();
    controller->setWindowSizeUsingMenu(i);
    const SizeD size{kSizePresets[i].width, kSizePresets[i].height};
    EXPECT_EQ(window.glAreaSize(), size);
    EXPECT_EQ(take(), (std::vector<std::string>{stringFormat("/output size %.0f %.0f", size.width, size.height)}));
  }
  // "Custom" does nothing.
  controller->setWindowSizeUsingMenu(16);
  EXPECT_TRUE(take().empty());
  // Render-size items: the render size and its reply, and following stops.
  controller->setRenderSizeFollowsWindowSize();
  EXPECT_EQ(take().back(), "/output render linked");
  controller->setRenderResolutionUsingMenu(0);
  EXPECT_EQ(take(), (std::vector<std::string>{"rendersize 640 360", "/output render 640 360"}));
  EXPECT_FALSE(controller->shouldAutoSetRenderSize());
}

TEST_F(ControllerTest, GetStateAnswersNineRepliesInOrder) {
  say(msg({"getState"}));
  EXPECT_EQ(take(), (std::vector<std::string>{
                        "/output state 1",
                        "/output window 100 682",
                        "/output fullscreen 0 " + kTwoDisplays,
                        "/output title 1",
                        "/output ontop 1",
                        "/output status 0",
                        "/output size 640 360",
                        "/output render 640 360",
                        "/output state 0",
                    }));
  say(msg({"renderresolution", "linked"}));
  say(msg({"onTop", "no"}));
  say(msg({"statusBar", "yes"}));
  take();
  say(msg({"getState"}));
  auto replies = take();
  ASSERT_EQ(replies.size(), 9u);
  EXPECT_EQ(replies[4], "/output ontop 0");
  EXPECT_EQ(replies[5], "/output status 1");
  EXPECT_EQ(replies[7], "/output render linked");
  EXPECT_EQ(window.level, kWindowLevelNormal);
}

TEST_F(ControllerTest, StatusBarGrowsTheWindowUnderThePictureAndHidesInFullScreen) {
  // Hidden at start, labelled with the current GPU and the render size.
  EXPECT_FALSE(statusBar.shown());
  EXPECT_EQ(statusBar.status, "Radeon");
  EXPECT_EQ(statusBar.resolution, "640x360");
  const RectD before = window.frameRect;
  say(msg({"statusBar", "1"}));
  EXPECT_TRUE(statusBar.shown());
  // The top-left corner stays; the content grows by the strip, the picture's area keeps its size.
  const double bar = FullscreenWindowController::kStatusBarHeight;
  EXPECT_EQ(window.frameRect, (RectD{before.x, before.y - bar, before.width, before.height + bar}));
  EXPECT_EQ(controller->glContentSize(), (SizeD{640, 360}));
  EXPECT_EQ(controller->totalContentSize(), (SizeD{640, 360 + bar}));
  say(msg({"renderresolution", "1920x1080"}));
  EXPECT_EQ(statusBar.resolution, "1920x1080");

  // Full screen hides the strip; leaving it shows the strip again under the picture.
  say(msg({"fullscreenType", "1"}));
  EXPECT_TRUE(window.fullscreen);
  EXPECT_FALSE(statusBar.shown());
  say(msg({"fullscreenType", "0"}));
  EXPECT_FALSE(window.fullscreen);
  EXPECT_TRUE(statusBar.shown());
  EXPECT_EQ(window.frameRect.height, before.height + bar);

  controller->hideStatusBar();
  EXPECT_FALSE(statusBar.shown());
  EXPECT_EQ(window.frameRect, before);
}

TEST_F(ControllerTest, RequestRenderSizeFromTheHandlerQueueRepliesFromTheMainThread) {
  std::thread handlerQueue([this] { controller->requestRenderSize(); });
  handlerQueue.join();
  EXPECT_TRUE(take().empty());  // not yet: the main loop has not run
  drain();
  EXPECT_EQ(take(), (std::vector<std::string>{"rendersize 640 360"}));
  say(msg({"renderresolution", "1920x1080"}));
  controller->tOutputSetWindowSize({1280, 720});
  take();
  controller->requestRenderSize();
  drain();
  EXPECT_EQ(take(), (std::vector<std::string>{"rendersize 1920 1080"}));
  controller->tOutputAutoSetRenderSize(true);
  take();
  controller->requestRenderSize();
  drain();
  EXPECT_EQ(take(), (std::vector<std::string>{"rendersize 1280 720"}));
}

TEST_F(ControllerTest, PositionGuardRunsOnTheFirstAndOnARepeatWithinASecond) {
  // First "pos" after start, off every display: the window goes to the first display's visible
  // corner (height − bottom edge: 1050 − 0).
  say(msg({"pos", "5000", "5000"}));
  EXPECT_EQ(controller->windowPosition(), (PointD{0, 1050}));
  // The same position again within a second of the guard: it runs again.
  clock.advanceMs(400);
  say(msg({"pos", "5000", "5000"}));
  EXPECT_EQ(controller->windowPosition(), (PointD{0, 1050}));
  // More than a second after the guard last ran: placed without a check.
  clock.advanceMs(1100);
  say(msg({"pos", "5000", "5000"}));
  EXPECT_EQ(controller->windowPosition(), (PointD{5000, 5000}));
  // Another position: placed without a check.
  say(msg({"pos", "4000", "4000"}));
  EXPECT_EQ(controller->windowPosition(), (PointD{4000, 4000}));
  // A visible position is kept.
  say(msg({"pos", "300", "700"}));
  say(msg({"pos", "300", "700"}));
  EXPECT_EQ(controller->windowPosition(), (PointD{300, 700}));
  EXPECT_EQ(window.frameRect.y + window.frameRect.height, 700);
}

TEST_F(ControllerTest, SixDisplaysAreDescribedByOrdinalsThenABlank) {
  displays.list.clear();
  for (uint32_t i = 0; i < 6; ++i) displays.list.push_back(makeDisplay(100 + i, {1920.0 * i, 0, 1920, 1080}));
  say(msg({"getDisplayInfo"}));
  auto replies = take();
  ASSERT_EQ(replies.size(), 1u);
  for (const char* ordinal : {"\"Primary Display", "\"Secondary Display", "\"Tertiary Display", "\"Quaternary Display",
                              "\"Quinary Display"})
    EXPECT_NE(replies[0].find(ordinal), std::string::npos) << ordinal;
  EXPECT_NE(replies[0].find("\"Quinary Display - Untitled Display (1920 x 1080)\" \" Display - Untitled Display"),
            std::string::npos);
  // The count changed since the last look: screensChanged replies once, then not again.
  controller->screensChanged();
  EXPECT_EQ(take().size(), 1u);
  controller->screensChanged();
  EXPECT_TRUE(take().empty());
}

TEST_F(ControllerTest, DisplayNamesAndThePresetMenu) {
  OutputDisplay d = makeDisplay(1, {0, 0, 10, 10}, "Studio");
  EXPECT_EQ(FullscreenWindowController::displayName(d), "Studio");
  struct Case {
    uint32_t vendor, model;
  };
  for (Case c : {Case{0xFFFFFFFF, 1}, Case{0x756E6B6E, 1}, Case{1, 0x717}, Case{1, 0xFFFFFFFF}}) {
    d.vendor = c.vendor;
    d.model = c.model;
    EXPECT_EQ(FullscreenWindowController::displayName(d), "Untitled Display") << c.vendor << " " << c.model;
  }
  auto menu = controller->openDisplayMenu();
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].title, "Non-fullscreen");
  EXPECT_EQ(menu[0].tag, 0);
  EXPECT_EQ(menu[1].title, "Fullscreen on: Main display - DELL U2720Q, {1920, 1080} (id:69)");
  EXPECT_EQ(menu[1].tag, 1);
  EXPECT_EQ(menu[2].title, "Untitled Display, {1920, 1080} (id:70)");
  EXPECT_EQ(menu[2].tag, 2);
}

TEST_F(ControllerTest, FullScreenEntryMoveAndExitPassTheStages) {
  // Enter on display 1 from windowed: a plain entry keeps stage 0.
  say(msg({"fullscreenType", "1"}));
  EXPECT_TRUE(window.fullscreen);
  EXPECT_EQ(window.frameRect, displays.list[0].frame);
  EXPECT_EQ(controller->currentStage(), 0);
  EXPECT_TRUE(controller->isWindowUnstable());
  EXPECT_FALSE(controller->statusItemEnabled());
  EXPECT_EQ(take(), (std::vector<std::string>{"/output fullscreen 1 " + kTwoDisplays}));
  // While the stage is not 0, window settings change nothing: check it mid-move.
  controller->handleMessageFromPipe(msg({"fullscreenType", "2"}));
  loop.post([this] { loop.quit(0); });
  loop.run();  // the message ran: full screen was left to move (stage 1 → 2 once the exit came)
  EXPECT_EQ(controller->currentStage(), 1);
  EXPECT_FALSE(controller->trySetWindowSizeUsingSize({320, 240}));
  drain();
  EXPECT_EQ(controller->currentStage(), 0);
  EXPECT_TRUE(window.fullscreen);
  EXPECT_EQ(window.frameRect, displays.list[1].frame);
  EXPECT_EQ(controller->selectedFullScreenPreset(), 2);
  // The request replied once; the entry's end did not reply again.
  EXPECT_EQ(take(), (std::vector<std::string>{"/output fullscreen 2 " + kTwoDisplays}));
  // The same display again: nothing.
  const int toggles = window.toggles;
  say(msg({"fullscreenType", "2"}));
  EXPECT_EQ(window.toggles, toggles);
  take();
  // Leave through preset 0 with always on top off: the window returns to its place at level 25.
  say(msg({"onTop", "0"}));
  EXPECT_EQ(window.level, kWindowLevelNormal);
  say(msg({"fullscreenType", "0"}));
  EXPECT_FALSE(window.fullscreen);
  EXPECT_FALSE(controller->isWindowUnstable());
  EXPECT_EQ(window.level, kWindowLevelAfterFullScreen);
  EXPECT_EQ(window.frameRect, (RectD{100, 300, 640, 360 + kTitleBar}));
  EXPECT_GT(window.raised, 0);
  EXPECT_EQ(take(), (std::vector<std::string>{"/output fullscreen 0 " + kTwoDisplays}));
}

TEST_F(ControllerTest, FollowingRenderSizeTakesTheFullScreenFrameAndBack) {
  say(msg({"renderresolution", "linked"}));
  take();
  say(msg({"fullscreenType", "1"}));
  EXPECT_EQ(controller->glRenderSize(), (SizeD{1920, 1080}));
  say(msg({"fullscreenType", "0"}));
  EXPECT_EQ(controller->glRenderSize(), (SizeD{640, 360}));
  // Window events during full screen are ignored; after it a resize is the user's.
  window.frameRect = RectD{100, 300, 800, 600 + kTitleBar};
  take();
  controller->windowDidEndLiveResize();
  EXPECT_EQ(take(), (std::vector<std::string>{"rendersize 800 600", "/output size 800 600"}));
  window.frameRect.x = 400;
  controller->windowDidMove();
  EXPECT_EQ(take(), (std::vector<std::string>{"/output window 400 922"}));
}

TEST_F(ControllerTest, RemovingTheFullScreenDisplayLeavesFullScreenOnTheFirstDisplay) {
  say(msg({"pos", "2100", "900"}));  // on display 2
  say(msg({"fullscreenType", "2"}));
  ASSERT_TRUE(window.fullscreen);
  take();
  // Display 2 goes; the stored position lies on no remaining display.
  displays.list.pop_back();
  controller->displayConfigurationChanged();
  drain();
  EXPECT_FALSE(window.fullscreen);
  EXPECT_EQ(controller->windowPosition(), (PointD{0, 1050 - 40}));
  auto replies = take();
  ASSERT_GE(replies.size(), 2u);
  EXPECT_EQ(replies[0], "/output window 0 1010");
  EXPECT_EQ(replies.back().rfind("/output fullscreen 0 \"Primary Display", 0), 0u);
  // Removing a display that does not hold the full-screen window changes nothing here.
  displays.list.push_back(makeDisplay(71, {1920, 0, 1920, 1080}));
  controller->displayConfigurationChanged();
  say(msg({"fullscreenType", "1"}));
  displays.list.pop_back();
  controller->displayConfigurationChanged();
  drain();
  EXPECT_TRUE(window.fullscreen);
}

TEST_F(ControllerTest, MenuTogglesReplyAndCloseQuits) {
  controller->toggleOnTop();
  controller->hideStatusBar();
  controller->setTitlebarVisibleWithMenu();
  controller->setRenderSizeFollowsWindowSize();
  EXPECT_EQ(take(), (std::vector<std::string>{"/output ontop 0", "/output status 1", "/output title 0",
                                              "rendersize 640 360", "/output render linked"}));
  EXPECT_FALSE(window.titled);
  controller->setRenderSizeFollowsWindowSize();
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(checkedTitle(controller->renderSizeItems()), "640x360 (16:9)");
  controller->changeRenderer(1);
  EXPECT_EQ(restartedWith, 1);
  EXPECT_TRUE(controller->rendererItems()[0].checked);
  EXPECT_FALSE(controller->rendererItems()[1].checked);
  controller->windowShouldClose();
  EXPECT_EQ(quits, 1);
}

TEST_F(ControllerTest, ShortcutsRunTheMenuActions) {
  EXPECT_TRUE(runShortcut(*controller, '2', true, false));
  drain();
  EXPECT_TRUE(window.fullscreen);
  EXPECT_EQ(controller->selectedFullScreenPreset(), 2);
  EXPECT_TRUE(runShortcut(*controller, 27, false, false));
  drain();
  EXPECT_FALSE(window.fullscreen);
  EXPECT_TRUE(runShortcut(*controller, 't', true, true));
  EXPECT_FALSE(controller->onTopItem());
  EXPECT_FALSE(runShortcut(*controller, 'z', true, false));
  EXPECT_TRUE(runShortcut(*controller, 'q', true, false));
  EXPECT_EQ(quits, 1);
}

// An EDID base block built here: header, manufacturer "DEL" (packed 5-bit letters), product
// 0xA0C4, and a monitor-name descriptor "DELL U2720Q" ended by a newline and blanks.
std::vector<uint8_t> makeEdid(bool withName) {
  std::vector<uint8_t> edid(128, 0);
  const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(header, header + 8, edid.begin());
  const uint16_t packed = static_cast<uint16_t>((('D' - 'A' + 1) << 10) | (('E' - 'A' + 1) << 5) | ('L' - 'A' + 1));
  edid[8] = static_cast<uint8_t>(packed >> 8);
  edid[9] = static_cast<uint8_t>(packed & 0xFF);
  edid[10] = 0xC4;
  edid[11] = 0xA0;
  // Descriptor 1 (offset 54) is a timing; the name is descriptor 3 (offset 90).
  edid[54] = 0x01;
  if (withName) {
    const std::string name = "DELL U2720Q\n  ";
    edid[90 + 3] = 0xFC;
    std::copy(name.begin(), name.end(), edid.begin() + 90 + 5);
  }
  return edid;
}

TEST(Edid, ReadsVendorModelAndName) {
  auto info = parseEdid(makeEdid(true));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->vendor, 0x10ACu);  // "DEL"
  EXPECT_EQ(info->model, 0xA0C4u);
  EXPECT_EQ(info->productName, "DELL U2720Q");
  auto unnamed = parseEdid(makeEdid(false));
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_EQ(unnamed->productName, "");
  // Short or headerless blocks are not EDID.
  auto shortBlock = makeEdid(true);
  shortBlock.resize(127);
  EXPECT_FALSE(parseEdid(shortBlock).has_value());
  auto badHeader = makeEdid(true);
  badHeader[0] = 1;
  EXPECT_FALSE(parseEdid(badHeader).has_value());
  EXPECT_FALSE(parseEdid({}).has_value());
}

const MenuSection& section(const std::vector<MenuSection>& model, const std::string& title) {
  for (const MenuSection& s : model)
    if (s.title == title) return s;
  static const MenuSection none;
  ADD_FAILURE() << "no section " << title;
  return none;
}

TEST_F(ControllerTest, MenuModelListsTheSectionsAndRebuildsTheDisplaysOnEachOpening) {
  auto model = buildMenuModel(*controller);
  EXPECT_EQ(section(model, "Window size").entries.size(), 17u);
  const MenuSection& render = section(model, "Render size");
  ASSERT_EQ(render.entries.size(), 17u);  // "follows window" and the 16 items
  EXPECT_EQ(render.entries[0].label, "Render size follows window");
  EXPECT_EQ(render.entries[0].shortcut, "Ctrl+L");
  EXPECT_FALSE(render.entries.back().enabled);  // "Custom"
  EXPECT_EQ(section(model, "GPU").entries.size(), 2u);
  EXPECT_TRUE(section(model, "GPU").entries[1].checked);
  const MenuSection& fullScreen = section(model, "Fullscreen settings");
  ASSERT_EQ(fullScreen.entries.size(), 3u);
  EXPECT_EQ(fullScreen.entries[0].label, "Non-fullscreen");
  EXPECT_TRUE(fullScreen.entries[0].checked);
  EXPECT_EQ(fullScreen.entries[2].shortcut, "Ctrl+2");
  const MenuSection& top = section(model, "");
  ASSERT_EQ(top.entries.size(), 5u);
  EXPECT_EQ(top.entries[0].label, "Always on top");
  EXPECT_TRUE(top.entries[0].checked);
  EXPECT_EQ(top.entries[4].label, "Quit");
  // A third display appears the next time the menu opens.
  displays.list.push_back(makeDisplay(71, {3840, 0, 1280, 1024}));
  EXPECT_EQ(section(buildMenuModel(*controller), "Fullscreen settings").entries.size(), 4u);
}

TEST_F(ControllerTest, MenuActionsTable) {
  struct Case {
    MenuAction action;
    std::vector<std::string> replies;
  };
  const std::vector<Case> cases = {
      {{MenuActionKind::kWindowSize, 11}, {"/output size 1280 720"}},
      {{MenuActionKind::kRenderSize, 11}, {"rendersize 1920 1080", "/output render 1920 1080"}},
      {{MenuActionKind::kRenderFollows, 0}, {"rendersize 1280 720", "/output render linked"}},
      {{MenuActionKind::kOnTop, 0}, {"/output ontop 0"}},
      {{MenuActionKind::kStatusBar, 0}, {"/output status 1"}},
      {{MenuActionKind::kTitleBar, 0}, {"/output title 0"}},
      // The render size follows the window: full screen's size, then the window's again.
      {{MenuActionKind::kFullScreenPreset, 2}, {"/output fullscreen 2 " + kTwoDisplays, "rendersize 1920 1080"}},
      {{MenuActionKind::kFullScreenPreset, 0}, {"/output fullscreen 0 " + kTwoDisplays, "rendersize 1280 720"}},
      {{MenuActionKind::kRenderer, 1}, {}},
      {{MenuActionKind::kQuit, 0}, {}},
  };
  for (const Case& c : cases) {
    take();
    applyMenuAction(*controller, c.action);
    drain();
    EXPECT_EQ(take(), c.replies) << static_cast<int>(c.action.kind);
  }
  EXPECT_EQ(restartedWith, 1);
  EXPECT_EQ(quits, 1);
}

// The menu draws over the frame only while it is open.
class OutputMenuGLTest : public testing::GLTest {};

TEST_F(OutputMenuGLTest, DrawsNothingWhileClosedAndTheMenuWhileOpen) {
  MainLoop loop;
  FakeDisplays displays;
  displays.list = {makeDisplay(1, {0, 0, 1920, 1080})};
  FakeWindow window(loop, displays);
  FakeView view;
  auto controller = std::make_shared<FullscreenWindowController>(loop, window, displays, view);
  window.controller = controller.get();
  controller->initDefaultState();
  OutputMenu menu(loop, *controller);

  constexpr int kW = 400;
  constexpr int kH = 300;
  GLuint texture = 0;
  GLuint fbo = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kW, kH, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
  auto litPixels = [&] {
    glFinish();
    std::vector<uint8_t> pixels = testing::readTexture(texture);
    size_t lit = 0;
    for (size_t i = 0; i < pixels.size(); i += 4) lit += (pixels[i] | pixels[i + 1] | pixels[i + 2]) != 0 ? 1 : 0;
    return lit;
  };
  glViewport(0, 0, kW, kH);
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);

  WindowEvent move;
  move.kind = WindowEvent::Kind::kMouseMoved;
  EXPECT_FALSE(menu.handleEvent(move, {kW, kH}, {kW, kH}));  // closed: the mouse is not the menu's
  menu.draw();
  EXPECT_EQ(litPixels(), 0u);

  WindowEvent rightClick;
  rightClick.kind = WindowEvent::Kind::kMouseButtonUp;
  rightClick.button = 3;
  rightClick.x = 20;
  rightClick.y = 20;
  EXPECT_TRUE(menu.handleEvent(rightClick, {kW, kH}, {kW, kH}));
  EXPECT_TRUE(menu.isOpen());
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  menu.draw();
  menu.draw();
  EXPECT_TRUE(menu.isOpen());
  const size_t lit = litPixels();
  EXPECT_GT(lit, 500u);
  EXPECT_LT(lit, static_cast<size_t>(kW * kH / 2));  // a menu, not a cover over the picture

  // Escape closes it; the next frame draws nothing more.
  WindowEvent escape;
  escape.kind = WindowEvent::Kind::kKeyDown;
  escape.key = 27;
  EXPECT_TRUE(menu.handleEvent(escape, {kW, kH}, {kW, kH}));
  EXPECT_FALSE(menu.isOpen());
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glClear(GL_COLOR_BUFFER_BIT);
  menu.draw();
  EXPECT_EQ(litPixels(), 0u);

  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  glDeleteTextures(1, &texture);
}

}  // namespace
}  // namespace tolvane
