/*
 * Carries out the output window controller's work: it builds the size menus, reads the output
 * device's "tOutput" messages, keeps the window's position, content size and render size, and
 * follows the window's full-screen and display events. Messages come in on the router's queue, are
 * matched against a fixed key table, and their work is posted to the main loop through onMain(),
 * which skips it once the controller is gone. Window geometry is always rebuilt from
 * windowPosition_ (top-left corner) and glContentSize_, plus the status strip and title bar. A
 * full-screen move between displays is a two-stage exchange driven by currentStage_ across the
 * exit and enter events. Each change is reported back through sendMessageToDevice(), which drops
 * replies while no sender is set.
 */
#include "engine/app/FullscreenWindowController.h"

#include "engine/app/StatusSampler.h"

#include <array>
#include <cmath>
#include <string_view>

#include "engine/platform/Clock.h"
#include "engine/platform/Log.h"
#include "engine/protocol/Replies.h"

namespace tolvane {

// ---- Size menus ----

std::string sizeMenuTitle(SizeD size, float aspectWidth, float aspectHeight) {
  // "%.0f" rounds, so a 1280 × 720 preset with aspect 16:9 gives "1280x720 (16:9)".
  return stringFormat("%.0fx%.0f (%.0f:%.0f)", size.width, size.height, static_cast<double>(aspectWidth),
                      static_cast<double>(aspectHeight));
}

// The render-size menu keeps only presets marked for it; both menus end with the same "Custom"
// entry.
std::vector<SizeMenuItem> makeSizeMenu(bool forRenderSize) {
  std::vector<SizeMenuItem> items;
  for (const SizePreset& preset : kSizePresets) {
    if (forRenderSize && !preset.inRenderSizeMenu) continue;
    SizeD size{preset.width, preset.height};
    items.push_back(SizeMenuItem{size, sizeMenuTitle(size, preset.aspectWidth, preset.aspectHeight)});
  }
  // Size -1 × -1 never passes usableSize(), so no real size matches this entry; being last, it is
  // the fallback that selectMenuItemWithSize() checks.
  items.push_back(SizeMenuItem{SizeD{-1, -1}, "Custom", false, false});
  return items;
}

// Checks every item whose size equals size and unchecks the rest. If none matches and the flag is
// set, the last item (Custom) is checked; e.g. 1000 × 700 with the flag checks Custom and returns
// false. Passing 0 × 0 without the flag leaves nothing checked.
bool selectMenuItemWithSize(SizeD size, std::vector<SizeMenuItem>& items, bool selectCustomIfNotFound) {
  bool found = false;
  for (SizeMenuItem& item : items) {
    item.checked = item.size == size;
    found = found || item.checked;
  }
  if (!found && selectCustomIfNotFound && !items.empty()) items.back().checked = true;
  return found;
}

namespace {

constexpr const char* kMissingParameters = "tOutput Error! Missing parameters";
// A window or render size outside this range (or not a number) is refused: the window system and
// the frame buffers cannot take it.
constexpr double kLargestSize = 16384.0;

// NaN and infinities fail isfinite(); 0.5, 0 or 16385 in either dimension fail the bounds.
bool usableSize(SizeD size) {
  return std::isfinite(size.width) && std::isfinite(size.height) && size.width >= 1 && size.height >= 1 &&
         size.width <= kLargestSize && size.height <= kLargestSize;
}

// The word split at "x"; empty parts kept.
std::vector<std::string_view> splitAtX(std::string_view word) {
  // "800x600" gives {"800", "600"}, "800" gives {"800"}, and "x600" gives {"", "600"}.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t x = word.find('x', start);
    if (x == std::string_view::npos) {
      parts.push_back(word.substr(start));
      return parts;
    }
    parts.push_back(word.substr(start, x - start));
    start = x + 1;
  }
}

// Each value passes through float, so the size carries float precision. Needs at least two parts;
// any parts after the second are ignored.
SizeD readSizeParts(const std::vector<std::string_view>& parts) {
  return SizeD{static_cast<double>(static_cast<float>(readDouble(parts[0]))),
               static_cast<double>(static_cast<float>(readDouble(parts[1])))};
}

// With y upwards, the top-left corner is the origin's y plus the height.
PointD topLeftCornerOf(const RectD& rect) { return PointD{rect.x, rect.y + rect.height}; }

std::string sizeText(SizeD size) { return stringFormat("{%.0f, %.0f}", size.width, size.height); }

using Controller = FullscreenWindowController;

// The output device's keys: the word count they need (with "/global", "tOutput" and the key) and
// their work on the main thread.
struct OutputKey {
  std::string_view key;
  WordCount words;
  void (*run)(Controller&, const Words&);
};

// The table is searched in order by handleMessageFromPipe(); w[0] and w[1] are "/global" and
// "tOutput", w[2] is the key, and the value words follow from w[3].
const std::array<OutputKey, 10> kOutputKeys{{
    {"onTop", WordCount::atLeast(4),
     [](Controller& c, const Words& w) { c.tOutputSetAlwaysOnTop(wordReadsTrue(w[3])); }},
    {"titleBar", WordCount::atLeast(4),
     [](Controller& c, const Words& w) { c.tOutputSetTitleBarVisible(wordReadsTrue(w[3])); }},
    {"statusBar", WordCount::atLeast(4),
     [](Controller& c, const Words& w) { c.tOutputSetStatusBarVisible(wordReadsTrue(w[3])); }},
    {"windowsize", WordCount::atLeast(4),
     [](Controller& c, const Words& w) {
       // An empty value changes nothing; a value without "x" is one part and is ignored too.
       if (w[3].empty()) return;
       auto parts = splitAtX(w[3]);
       if (parts.size() < 2) return;
       c.tOutputSetWindowSize(readSizeParts(parts));
     }},
    {"renderresolution", WordCount::atLeast(4),
     [](Controller& c, const Words& w) {
       // "linked" ties the render size to the window size; any other non-empty value unlinks it
       // first, even when no usable size follows.
       if (w[3] == "linked") {
         c.tOutputAutoSetRenderSize(true);
         return;
       }
       if (w[3].empty()) return;
       c.tOutputAutoSetRenderSize(false);
       auto parts = splitAtX(w[3]);
       if (parts.size() >= 2) c.tOutputSetRenderSize(readSizeParts(parts));
     }},
    {"pos", WordCount::atLeast(5),
     [](Controller& c, const Words& w) { c.positionWithGuard(readInt(w[3]), readInt(w[4])); }},
    {"fullscreenType", WordCount::atLeast(4),
     [](Controller& c, const Words& w) { c.tOutputSetFullScreenUsingPreset(readInt64(w[3])); }},
    {"getDisplayInfo", WordCount::atLeast(3), [](Controller& c, const Words&) { c.sendScreenInfoToMax(); }},
    {"getWindowPos", WordCount::atLeast(3), [](Controller& c, const Words&) { c.sendWindowPosToMax(); }},
    {"getState", WordCount::atLeast(3), [](Controller& c, const Words&) { c.sendState(); }},
}};

}  // namespace

// The ports are only stored here; the real start is initDefaultState().
FullscreenWindowController::FullscreenWindowController(MainLoop& mainLoop, WindowPort& window, DisplayPort& displays,
                                                       OutputViewPort& view)
    : mainLoop_(mainLoop), window_(window), displays_(displays), view_(view) {}

void FullscreenWindowController::initDefaultState(std::vector<RendererMenuItem> renderers, int32_t currentRendererID) {
  // The guard in positionWithGuard() applies to the first "pos" message after this.
  firstPositionMessage_ = true;
  currentStage_ = 0;
  targetScreenID_ = -1;
  windowPosition_ = topLeftCornerOf(window_.frame());
  glContentSize_ = kDefaultSize;
  glRenderSize_ = kDefaultSize;
  const std::vector<OutputDisplay> displays = displays_.displays();
  // The display numbers are recorded so that displayConfigurationChanged() can tell which displays
  // later went away.
  currentScreenCount_ = static_cast<int64_t>(displays.size());
  knownDisplayNumbers_.clear();
  for (const OutputDisplay& d : displays) knownDisplayNumbers_.push_back(d.number);
  selectedFullScreenPreset_ = 0;
  setStatusBarHidden(true);
  // onTopItem_ and the floating level are set together so the menu check and the window agree.
  onTopItem_ = true;
  window_.setLevel(kWindowLevelFloating);
  windowSizeItems_ = makeSizeMenu(false);
  renderSizeItems_ = makeSizeMenu(true);
  rendererItems_ = std::move(renderers);
  for (RendererMenuItem& item : rendererItems_) {
    item.checked = item.tag == currentRendererID;
    // The status text shows the current GPU's title; with no matching tag, nothing is checked and
    // the text is left alone.
    if (item.checked && statusBar_ != nullptr) statusBar_->setStatusText(item.title);
  }
  // currentStage_ was just reset to 0, so this always stores the size; the render size is then set
  // to the same 640 × 360, which also sends a "rendersize" reply (dropped if no sender is set
  // yet).
  trySetWindowSizeUsingSize(glContentSize_);
  setRenderSize(glContentSize_);
}

void FullscreenWindowController::onMain(std::function<void(FullscreenWindowController&)> fn) {
  // weak_from_this() needs the controller to be owned by a shared_ptr; if it is destroyed before
  // the loop runs the job, the job does nothing.
  mainLoop_.post([weak = weak_from_this(), fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*self);
  });
}

// ---- Messages ----

void FullscreenWindowController::handleMessageFromPipe(const Words& words) {
  // Fewer than three words leave no key to match.
  if (words.size() < 3) {
    logLine(kMissingParameters);
    return;
  }
  for (const OutputKey& key : kOutputKeys) {
    if (words[2] != key.key) continue;
    if (!key.words.fits(words.size())) {
      logLine(kMissingParameters);
      return;
    }
    // The words are copied into the job because it runs later on the main thread, after this call
    // has returned.
    onMain([run = key.run, words](FullscreenWindowController& self) { run(self, words); });
    return;
  }
  // Any other key is dropped without a log line.
}

void FullscreenWindowController::requestRenderSize() {
  // The sizes belong to the main thread: they are read there.
  onMain([](FullscreenWindowController& self) {
    // While linked, the content size is reported rather than the stored render size.
    SizeD size = self.renderSizeFollowsWindow_ ? self.glContentSize_ : self.glRenderSize_;
    self.sendMessageToDevice(reply::renderSize(size.width, size.height));
  });
}

bool FullscreenWindowController::tOutputSetWindowSize(SizeD size) {
  if (!usableSize(size)) {
    LogFormat("tOutput: window size %gx%g refused", size.width, size.height);
    return false;
  }
  // False while a full-screen move is in progress; the size is then neither stored nor passed on
  // to the render size.
  bool ok = trySetWindowSizeUsingSize(size);
  if (ok && renderSizeFollowsWindow_) setRenderSize(size);
  // The menu check follows the requested size even when ok is false.
  selectMenuItemWithSize(size, windowSizeItems_, true);
  return ok;
}

bool FullscreenWindowController::tOutputSetWindowPosition(int32_t x, int32_t y) {
  setWindowPosition(x, y);
  return true;
}

bool FullscreenWindowController::tOutputSetFullScreenUsingPreset(int64_t preset) {
  setFullScreenUsingPreset(preset);
  sendScreenInfoToMax();
  return true;
}

bool FullscreenWindowController::tOutputSetRenderSize(SizeD size) {
  if (!usableSize(size)) {
    LogFormat("tOutput: render size %gx%g refused", size.width, size.height);
    return false;
  }
  setRenderSize(size);
  selectMenuItemWithSize(size, renderSizeItems_, true);
  return true;
}

void FullscreenWindowController::tOutputAutoSetRenderSize(bool on) {
  renderSizeFollowsWindow_ = on;
  // Turning the link off keeps the current render size.
  if (on) setRenderSizeFromCurrentWindowSize();
}

void FullscreenWindowController::positionWithGuard(int32_t x, int32_t y) {
  tOutputSetWindowPosition(x, y);
  const PointD point{static_cast<double>(x), static_cast<double>(y)};
  const double now = static_cast<double>(clock::nowNs()) / 1e9;
  // The same point again within kPositionRepeatSeconds re-arms the guard; e.g. (100, 900) at t =
  // 5.0 s and again at t = 5.4 s runs the off-screen check again, while at t = 6.5 s it does not.
  if (!firstPositionMessage_ && point == lastPositionMessageValue_ &&
      now - lastPositionMessageTimestamp_ < kPositionRepeatSeconds)
    firstPositionMessage_ = true;
  int32_t placeX = x;
  int32_t placeY = y;
  if (firstPositionMessage_) {
    firstPositionMessage_ = false;
    lastPositionMessageTimestamp_ = now;
    lastPositionMessageValue_ = point;
    // Only when the window would be wholly off every display is it placed at the first display's
    // visible area, or at (0, 0) when there are no displays.
    if (!isWindowVisibleOnAtLeastOneScreen()) {
      const std::vector<OutputDisplay> displays = displays_.displays();
      placeX = 0;
      placeY = 0;
      if (!displays.empty()) {
        const RectD& visible = displays.front().visibleFrame;
        placeX = static_cast<int32_t>(visible.x);
        // The height minus the bottom edge, as the devices expect.
        placeY = static_cast<int32_t>(visible.height - visible.y);
      }
    }
  }
  tOutputSetWindowPosition(placeX, placeY);
}

void FullscreenWindowController::sendState() {
  // The begin and end replies frame the state, so the device can read everything in between as one
  // answer.
  sendMessageToDevice(reply::outputStateBegin());
  sendWindowPosToMax();
  sendScreenInfoToMax();
  // Full screen reports the title as shown whatever the window's titled flag says.
  sendMessageToDevice(reply::outputTitle(isFullscreen() || window_.isTitled()));
  sendMessageToDevice(reply::outputOnTop(onTopItem_));
  sendMessageToDevice(reply::outputStatus(statusItem_));
  sendWindowSizeToDevice(glContentSize_);
  sendRenderSizeToDevice(glRenderSize_);
  sendMessageToDevice(reply::outputStateEnd());
}

// ---- Window state ----

SizeD FullscreenWindowController::totalContentSize() const {
  // The strip goes under the picture, which keeps its size.
  if (statusBarHidden_) return glContentSize_;
  // With the bar shown, 640 × 360 becomes 640 × 382.
  return SizeD{glContentSize_.width, glContentSize_.height + kStatusBarHeight};
}

void FullscreenWindowController::setStatusBarHidden(bool hidden) {
  statusBarHidden_ = hidden;
  if (statusBar_ != nullptr) statusBar_->setStatusBarShown(!hidden);
}

RectD FullscreenWindowController::makeWindowFrameUsingCurrentPositionAndSize() const {
  const SizeD content = totalContentSize();
  const RectD current = window_.frame();
  // The title bar's height is the frame height minus the content height; it is 0 for an untitled
  // window.
  const double titleBarHeight = current.height - window_.contentRectForFrameRect(current).height;
  // The content's bottom is the top-left corner minus content and title bar; e.g. position (100,
  // 800), content 640 × 382, title bar 28 gives y = 390, and the frame built around it reaches
  // back up to 800.
  const RectD contentRect{windowPosition_.x, windowPosition_.y - content.height - titleBarHeight, content.width,
                          content.height};
  return window_.frameRectForContentRect(contentRect);
}

bool FullscreenWindowController::setWindowFrameUsingCurrentPositionAndSize() {
  // The flag makes windowDidMove() ignore a move event sent during setFrame(), so windowPosition_
  // is not overwritten from the frame; the display link is stopped around the frame change and
  // restarted after it.
  frameIsBeingSetProgramatically_ = true;
  view_.stopDisplayLink();
  window_.setFrame(makeWindowFrameUsingCurrentPositionAndSize());
  view_.startDisplayLink();
  frameIsBeingSetProgramatically_ = false;
  return true;
}

bool FullscreenWindowController::trySetWindowSizeUsingSize(SizeD size) {
  // Mid-move (stage 1 or 2) the size is refused. In full screen the size is stored and is applied
  // by finishPlainExit() when full screen ends.
  if (currentStage_ != 0) return false;
  glContentSize_ = size;
  if (!isFullscreen()) setWindowFrameUsingCurrentPositionAndSize();
  return true;
}

void FullscreenWindowController::setWindowPosition(int32_t x, int32_t y) {
  windowPosition_ = PointD{static_cast<double>(x), static_cast<double>(y)};
  // The position is always stored; the frame follows only when windowed and no move is in
  // progress.
  if (currentStage_ == 0 && !isFullscreen()) setWindowFrameUsingCurrentPositionAndSize();
}

void FullscreenWindowController::setAlwaysOnTop(bool on) {
  if (currentStage_ != 0) return;
  onTopItem_ = on;
  window_.setLevel(on ? kWindowLevelFloating : kWindowLevelNormal);
}

void FullscreenWindowController::setStatusBarVisible(bool on) {
  if (currentStage_ != 0) return;
  statusItem_ = on;
  // In full screen only statusItem_ changes; windowWillExitFullScreen() shows the bar on the way
  // out.
  if (!isFullscreen()) {
    setStatusBarHidden(!on);
    setWindowFrameUsingCurrentPositionAndSize();
  }
}

void FullscreenWindowController::setTitleBarVisible(bool on) {
  if (isFullscreen()) return;
  window_.setTitled(on);
  // The title is set again each time the titled flag changes.
  window_.setTitle(kTitle);
  setWindowFrameUsingCurrentPositionAndSize();
}

void FullscreenWindowController::setRenderSize(SizeD size) {
  glRenderSize_ = size;
  view_.setRenderSize(size);
  // The view, the status bar label and the device all get the same size.
  if (statusBar_ != nullptr) statusBar_->setResolutionText(resolutionLabel(glRenderSize_));
  sendMessageToDevice(reply::renderSize(glRenderSize_.width, glRenderSize_.height));
}

void FullscreenWindowController::setRenderSizeFromCurrentWindowSize() {
  if (!isFullscreen()) {
    setRenderSize(glContentSize_);
    // Linked to the window, no fixed render-size item is checked.
    selectMenuItemWithSize(SizeD{0, 0}, renderSizeItems_, false);
  } else {
    // In full screen the GL area's size is used, since glContentSize_ keeps the windowed size.
    setRenderSize(window_.glAreaSize());
  }
}

bool FullscreenWindowController::userSetRenderResolutionTo(SizeD size) {
  // Choosing a fixed resolution always unlinks the render size from the window.
  renderSizeFollowsWindow_ = false;
  selectMenuItemWithSize(size, renderSizeItems_, true);
  setRenderSize(size);
  return true;
}

bool FullscreenWindowController::isWindowVisibleOnAtLeastOneScreen() const {
  for (const OutputDisplay& display : displays_.displays())
    if (isWindowVisibleEnoughOnScreen(display)) return true;
  return false;
}

bool FullscreenWindowController::isWindowVisibleEnoughOnScreen(const OutputDisplay& display) const {
  // A strip one point high along the frame's bottom edge, full width.
  RectD strip = makeWindowFrameUsingCurrentPositionAndSize();
  strip.height = 1;
  // The strip must lie wholly inside one display's frame; a window whose bottom edge crosses two
  // displays or sticks out of a display's edge does not count as visible there.
  return rectContainsRect(display.frame, strip);
}

// ---- Menu actions ----

void FullscreenWindowController::setWindowSizeUsingMenu(size_t item) {
  // Out-of-range indexes and disabled entries, such as Custom, do nothing.
  if (item >= windowSizeItems_.size() || !windowSizeItems_[item].enabled) return;
  const SizeD size = windowSizeItems_[item].size;
  const bool ok = trySetWindowSizeUsingSize(size);
  if (ok && renderSizeFollowsWindow_) setRenderSize(size);
  // When the size is refused mid-move, -1 × -1 is sent instead of the size.
  sendWindowSizeToDevice(ok ? size : SizeD{-1, -1});
}

void FullscreenWindowController::setRenderResolutionUsingMenu(size_t item) {
  if (item >= renderSizeItems_.size() || !renderSizeItems_[item].enabled) return;
  const SizeD size = renderSizeItems_[item].size;
  userSetRenderResolutionTo(size);
  sendMessageToDevice(reply::outputRender(size.width, size.height));
}

void FullscreenWindowController::setTitlebarVisibleWithMenu() {
  // The title bar toggles from the window's current flag, not from a stored setting.
  const bool visible = !window_.isTitled();
  setTitleBarVisible(visible);
  sendMessageToDevice(reply::outputTitle(visible));
}

void FullscreenWindowController::setRenderSizeFollowsWindowSize() {
  if (!renderSizeFollowsWindow_) {
    renderSizeFollowsWindow_ = true;
    setRenderSizeFromCurrentWindowSize();
    sendMessageToDevice(reply::outputRenderLinked());
  } else {
    renderSizeFollowsWindow_ = false;
    // Unlinking checks the item that matches the window's content size, or Custom when none does.
    selectMenuItemWithSize(glContentSize_, renderSizeItems_, true);
  }
}

void FullscreenWindowController::toggleOnTop() {
  onTopItem_ = !onTopItem_;
  window_.setLevel(onTopItem_ ? kWindowLevelFloating : kWindowLevelNormal);
  sendMessageToDevice(reply::outputOnTop(onTopItem_));
}

void FullscreenWindowController::hideStatusBar() {
  setStatusBarVisible(!statusItem_);
  sendMessageToDevice(reply::outputStatus(statusItem_));
}

void FullscreenWindowController::changeRenderer(int32_t rendererID) {
  // The menu's check moves before the hook, which may quit the loop.
  for (RendererMenuItem& item : rendererItems_) item.checked = item.tag == rendererID;
  if (hooks_.restartWithRenderer) hooks_.restartWithRenderer(rendererID);
}

std::vector<PresetMenuItem> FullscreenWindowController::openDisplayMenu() {
  // The flag stays set, so later display changes rebuild the list in screensChanged() too.
  displayMenuOpened_ = true;
  screensChanged();
  return displayMenuItems_;
}

void FullscreenWindowController::fsDeviceSelected(int64_t tag) {
  setFullScreenUsingPreset(tag);
  sendScreenInfoToMax();
}

// ---- Window events ----

void FullscreenWindowController::windowDidEndLiveResize() {
  // Resizes during full-screen changes or in full screen are ignored; the windowed size is kept
  // for the return.
  if (isWindowUnstable_ || isFullscreen()) return;
  glContentSize_ = window_.glAreaSize();
  if (renderSizeFollowsWindow_) setRenderSize(glContentSize_);
  sendWindowSizeToDevice(glContentSize_);
}

void FullscreenWindowController::windowDidMove() {
  // Only moves made by the user update windowPosition_ and are reported.
  if (isWindowUnstable_ || isFullscreen() || frameIsBeingSetProgramatically_) return;
  windowPosition_ = topLeftCornerOf(window_.frame());
  sendWindowPosToMax();
}

// The viewport follows the backing size in pixels, e.g. on a move to a display with another scale
// factor.
void FullscreenWindowController::windowDidChangeBackingProperties() { view_.changeViewportSize(window_.glAreaBackingSize()); }

void FullscreenWindowController::windowShouldClose() {
  // Without a quit hook, closing does nothing here.
  if (hooks_.quit) hooks_.quit();
}

void FullscreenWindowController::windowWillEnterFullScreen() {
  // The status bar is hidden and its menu item disabled for as long as full screen lasts.
  isWindowUnstable_ = true;
  setStatusBarHidden(true);
  statusItemEnabled_ = false;
}

void FullscreenWindowController::windowDidEnterFullScreen() {
  // Stage 2 means this entry ends a move between displays: the preset becomes the index plus 1 of
  // the display holding the frame's origin, so the second display gives preset 2.
  if (currentStage_ == 2) {
    currentStage_ = 0;
    const PointD origin{window_.frame().x, window_.frame().y};
    const std::vector<OutputDisplay> displays = displays_.displays();
    for (size_t i = 0; i < displays.size(); ++i) {
      if (!rectContainsPoint(displays[i].frame, origin)) continue;
      const int64_t preset = static_cast<int64_t>(i) + 1;
      if (preset != selectedFullScreenPreset_) {
        selectedFullScreenPreset_ = preset;
        sendScreenInfoToMax();
      }
      break;
    }
  }
  // In full screen the frame's size is the whole display.
  if (renderSizeFollowsWindow_) setRenderSize(window_.frame().size());
}

void FullscreenWindowController::windowWillExitFullScreen() {
  statusItemEnabled_ = true;
  // The bar comes back only if the user had it shown.
  if (statusItem_) setStatusBarHidden(false);
}

void FullscreenWindowController::windowDidExitFullScreen() {
  // Stage 1 is the first half of a move; stage 2 re-enters on the target. The follow-up work is
  // posted, so it runs after this event has returned.
  if (currentStage_ == 1) {
    isWindowUnstable_ = false;
    currentStage_ = 2;
    onMain([](FullscreenWindowController& self) { self.finishMoveToTarget(); });
  } else {
    onMain([](FullscreenWindowController& self) { self.finishPlainExit(); });
  }
}

void FullscreenWindowController::finishMoveToTarget() {
  const std::vector<OutputDisplay> displays = displays_.displays();
  if (displays.empty()) {
    // Nowhere to re-enter: the move ends windowed.
    currentStage_ = 0;
    // Stage 0 is set first so finishPlainExit() can restore the windowed frame.
    finishPlainExit();
    return;
  }
  // When the target display went away between the two stages, the move ends on the first display.
  const OutputDisplay* target = &displays.front();
  // Without a match, target stays on the first display.
  for (const OutputDisplay& d : displays)
    if (static_cast<int64_t>(d.number) == targetScreenID_) target = &d;
  frameIsBeingSetProgramatically_ = true;
  // The window is placed on the target display before it toggles, so it enters full screen there.
  window_.setFrame(target->visibleFrame);
  frameIsBeingSetProgramatically_ = false;
  window_.toggleFullScreen();
}

void FullscreenWindowController::finishPlainExit() {
  isWindowUnstable_ = false;
  // The frame is rebuilt from the stored position and size, including any size set while in full
  // screen.
  setWindowFrameUsingCurrentPositionAndSize();
  window_.setLevel(kWindowLevelAfterFullScreen);
  if (renderSizeFollowsWindow_) setRenderSize(window_.glAreaSize());
  // Preset 0 is reported once, when leaving full screen changed it.
  if (selectedFullScreenPreset_ != 0) {
    selectedFullScreenPreset_ = 0;
    sendScreenInfoToMax();
  }
  window_.makeKeyAndOrderFront();
}

// ---- Displays and full screen ----

std::string FullscreenWindowController::displayName(const OutputDisplay& display) {
  constexpr uint32_t kUnknown = 0xFFFFFFFF;
  constexpr uint32_t kUnknownVendorText = 0x756E6B6E;  // "unkn"
  constexpr uint32_t kUnknownModel = 0x717;
  // Any of these vendor or model values, or an empty product name, makes the generic name.
  if (display.vendor == kUnknown || display.vendor == kUnknownVendorText || display.model == kUnknownModel ||
      display.model == kUnknown || display.productName.empty())
    return "Untitled Display";
  return display.productName;
}

std::vector<std::string> FullscreenWindowController::getTheListOfOutputDisplays() const {
  std::vector<std::string> list;
  const std::vector<OutputDisplay> displays = displays_.displays();
  // Entry i of the list is preset tag i: entry 0 is windowed and entry n is display n, the first
  // being labelled as the main display. With no displays the list is empty, with no windowed entry
  // either.
  for (size_t i = 0; i < displays.size(); ++i) {
    const OutputDisplay& d = displays[i];
    const std::string name = displayName(d);
    const std::string number = std::to_string(d.number);
    if (i == 0) {
      list.push_back("Non-fullscreen");
      list.push_back(stringFormat("%s, %s (id:%s)", ("Fullscreen on: Main display - " + name).c_str(),
                                  sizeText(d.deviceSize).c_str(), number.c_str()));
    } else {
      list.push_back(stringFormat("%s, %s (id:%s)", name.c_str(), sizeText(d.deviceSize).c_str(), number.c_str()));
    }
  }
  return list;
}

void FullscreenWindowController::screensChanged() {
  const int64_t count = static_cast<int64_t>(displays_.displays().size());
  // Only a change in the number of displays is reported here; swapping one display for another
  // leaves the count alone.
  if (count != currentScreenCount_) {
    currentScreenCount_ = count;
    sendScreenInfoToMax();
  }
  if (displayMenuOpened_) {
    displayMenuItems_.clear();
    std::vector<std::string> list = getTheListOfOutputDisplays();
    for (size_t i = 0; i < list.size(); ++i) displayMenuItems_.push_back(PresetMenuItem{list[i], static_cast<int64_t>(i)});
  }
}

void FullscreenWindowController::displayConfigurationChanged() {
  std::vector<uint32_t> now;
  for (const OutputDisplay& d : displays_.displays()) now.push_back(d.number);
  // Every recorded number absent from the new list counts as removed; e.g. known {1, 2, 3} and now
  // {1, 3} removes display 2.
  for (uint32_t number : knownDisplayNumbers_) {
    bool still = false;
    for (uint32_t n : now) still = still || n == number;
    if (!still) handleRemovalOfScreen(number);
  }
  knownDisplayNumbers_ = now;
  screensChanged();
}

void FullscreenWindowController::handleRemovalOfScreen(uint32_t displayNumber) {
  // Only the display holding the window in full screen matters; other removals are ignored here.
  if (!isFullscreen() || targetScreenID_ != static_cast<int64_t>(displayNumber)) return;
  if (!isWindowVisibleOnAtLeastOneScreen()) {
    const std::vector<OutputDisplay> displays = displays_.displays();
    int32_t x = 0;
    int32_t y = -static_cast<int32_t>(kRemovalTopInset);
    if (!displays.empty()) {
      const RectD& visible = displays.front().visibleFrame;
      x = static_cast<int32_t>(visible.x);
      // The window goes kRemovalTopInset below the top of the first display's visible area; e.g. a
      // visible area from y = 0 with height 1080 gives y = 1040. With no displays it goes to (0,
      // -40).
      y = static_cast<int32_t>(visible.y + visible.height - kRemovalTopInset);
    }
    setWindowPosition(x, y);
    sendWindowPosToMax();
  }
  // Preset 0 takes the window out of full screen.
  setFullScreenUsingPreset(0);
}

void FullscreenWindowController::sendScreenInfoToMax() {
  std::vector<reply::OutputScreen> screens;
  for (const OutputDisplay& d : displays_.displays())
    screens.push_back({displayName(d), static_cast<int>(d.deviceSize.width), static_cast<int>(d.deviceSize.height)});
  sendMessageToDevice(reply::outputFullscreen(selectedFullScreenPreset_, screens));
}

void FullscreenWindowController::setFullScreenUsingPreset(int64_t preset) {
  const std::vector<OutputDisplay> displays = displays_.displays();
  // A preset below 0 or above the display count becomes 0, windowed; e.g. preset 4 with two
  // displays.
  if (preset < 0 || preset > static_cast<int64_t>(displays.size())) preset = 0;
  selectedFullScreenPreset_ = preset;
  if (preset > 0) {
    const OutputDisplay& display = displays[static_cast<size_t>(preset - 1)];
    targetScreenID_ = display.number;
    if (isFullscreen()) {
      // Already full screen on that display, only the preset and target are updated.
      if (window_.displayNumber() == display.number) return;
      moveFullscreenToScreen(display);
    } else {
      // The window counts as unstable from here until finishPlainExit() ends the windowed return.
      isWindowUnstable_ = true;
      setFullscreenOnScreen(display);
    }
    return;
  }
  // Preset 0 while windowed only records the preset.
  if (isFullscreen()) {
    targetScreenID_ = -1;
    window_.toggleFullScreen();
  }
}

void FullscreenWindowController::setFullscreenOnScreen(const OutputDisplay& display) {
  // Only the origin moves to the display's visible area; the window's size is kept for the toggle.
  RectD frame = window_.frame();
  frame.x = display.visibleFrame.x;
  frame.y = display.visibleFrame.y;
  window_.setFrame(frame);
  window_.toggleFullScreen();
}

void FullscreenWindowController::moveFullscreenToScreen(const OutputDisplay& display) {
  if (!isFullscreen()) return;
  // Stage 1 tells windowDidExitFullScreen() to re-enter on targetScreenID_ instead of staying
  // windowed.
  currentStage_ = 1;
  targetScreenID_ = display.number;
  window_.toggleFullScreen();
}

// ---- Replies ----

void FullscreenWindowController::sendMessageToDevice(const std::string& text) {
  // With no sender set, or after it has gone, the reply is dropped.
  if (auto sender = sender_.lock()) sender->sendMessageToPipe(text);
}

void FullscreenWindowController::sendWindowPosToMax() {
  sendMessageToDevice(reply::outputWindow(static_cast<int>(windowPosition_.x), static_cast<int>(windowPosition_.y)));
}

void FullscreenWindowController::sendRenderSizeToDevice(SizeD size) {
  // While linked, the device is told "linked" rather than a size.
  if (renderSizeFollowsWindow_)
    sendMessageToDevice(reply::outputRenderLinked());
  else
    sendMessageToDevice(reply::outputRender(size.width, size.height));
}

void FullscreenWindowController::sendWindowSizeToDevice(SizeD size) {
  sendMessageToDevice(reply::outputSize(size.width, size.height));
}

}  // namespace tolvane
