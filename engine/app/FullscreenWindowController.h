#pragma once
// The output window's controller: keeps the window's position, content size and render size,
// the window-size, render-size, GPU and display-preset menus, the title bar, status bar and window
// level; answers the output device ("/global tOutput …" messages, replies "/output …" and
// "rendersize …"); enters, leaves and moves full screen between displays; leaves full screen when
// its display is removed.
//
// Threads: handleMessageFromPipe() and requestRenderSize() are called by the router on "Handler
// Queue"; they only look at the message's words and hand the work to the main loop. Everything
// else runs on the main thread (menu actions, window and display events, the messages' work).
// Replies go to the router, which writes them on its send queue; before setReplySender() they are
// dropped.
//
// Full-screen moves between displays: stage 1 leaves full screen, stage 2 re-enters on the target
// display; while the stage is not 0 the window size, position, on-top and status-bar settings
// change nothing. While full screen is being entered, is on or is being left ("unstable"), the
// window's resize and move events are ignored.
//
// Geometry is in the devices' frame (global points, origin bottom-left of the first display,
// y upwards); see OutputPorts.h.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/app/OutputPorts.h"
#include "engine/app/OutputSizes.h"
#include "engine/hostlink/FullscreenController.h"
#include "engine/platform/MainLoop.h"
#include "engine/protocol/MessageReceiver.h"

namespace tolvane {

// One GPU of the GPU menu.
struct RendererMenuItem {
  std::string title;
  int32_t tag = 0;  // the renderer id
  bool checked = false;
};

// One display preset of the full-screen menu: tag 0 windowed, n full screen on display n.
struct PresetMenuItem {
  std::string title;
  int64_t tag = 0;
};

class FullscreenWindowController : public FullscreenController,
                                   public std::enable_shared_from_this<FullscreenWindowController> {
 public:
  static constexpr SizeD kDefaultSize{640, 360};
  static constexpr const char* kTitle = "Tolvane";
  static constexpr double kPositionRepeatSeconds = 1.0;
  // How far below the top of the first display's visible area the window goes when its display
  // was removed.
  static constexpr double kRemovalTopInset = 40.0;
  // The status bar's height in points: the window's content grows by it while the bar is shown.
  static constexpr double kStatusBarHeight = 22.0;

  // What the application does for the controller.
  struct Hooks {
    std::function<void()> quit;                       // the window was closed, or Quit chosen
    std::function<void(int32_t rendererID)> restartWithRenderer;  // a GPU was chosen
  };

  // The ports outlive the controller. Main thread.
  FullscreenWindowController(MainLoop& mainLoop, WindowPort& window, DisplayPort& displays, OutputViewPort& view);

  // The real start (main thread, once): 640 × 360 window and render size, menus, window level
  // floating, status bar hidden.
  void initDefaultState(std::vector<RendererMenuItem> renderers = {}, int32_t currentRendererID = -1);
  void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  // The status bar the controller shows, hides and labels (not owned; outlives the controller).
  // Before initDefaultState(); without one the setting is kept and reported only.
  void setStatusBar(StatusBarPort* statusBar) { statusBar_ = statusBar; }
  // Where replies go (the router); held weakly.
  void setReplySender(std::weak_ptr<MessageSender> sender) { sender_ = std::move(sender); }

  // FullscreenController (Handler Queue).
  void handleMessageFromPipe(const Words& words) override;
  void requestRenderSize() override;

  // ---- Operations behind the messages (main thread) ----
  bool tOutputSetWindowSize(SizeD size);
  bool tOutputSetWindowPosition(int32_t x, int32_t y);
  void tOutputSetAlwaysOnTop(bool on) { setAlwaysOnTop(on); }
  void tOutputSetStatusBarVisible(bool on) { setStatusBarVisible(on); }
  void tOutputSetTitleBarVisible(bool on) { setTitleBarVisible(on); }
  bool tOutputSetFullScreenUsingPreset(int64_t preset);
  bool tOutputSetRenderSize(SizeD size);
  void tOutputAutoSetRenderSize(bool on);
  // The "pos" message: the position, with the off-screen guard.
  void positionWithGuard(int32_t x, int32_t y);
  void sendState();

  // ---- Window state (main thread) ----
  bool shouldAutoSetRenderSize() const { return renderSizeFollowsWindow_; }
  bool isFullscreen() const { return window_.isFullscreen(); }
  SizeD totalContentSize() const;
  RectD makeWindowFrameUsingCurrentPositionAndSize() const;
  bool setWindowFrameUsingCurrentPositionAndSize();
  bool trySetWindowSizeUsingSize(SizeD size);
  void setWindowPosition(int32_t x, int32_t y);
  void setAlwaysOnTop(bool on);
  void setStatusBarVisible(bool on);
  void setTitleBarVisible(bool on);
  void setRenderSize(SizeD size);
  void setRenderSizeFromCurrentWindowSize();
  bool userSetRenderResolutionTo(SizeD size);
  bool isWindowVisibleOnAtLeastOneScreen() const;
  bool isWindowVisibleEnoughOnScreen(const OutputDisplay& display) const;

  // ---- Menu actions (main thread) ----
  void setWindowSizeUsingMenu(size_t item);
  void setRenderResolutionUsingMenu(size_t item);
  void setTitlebarVisibleWithMenu();
  void setRenderSizeFollowsWindowSize();
  void toggleOnTop();
  void hideStatusBar();
  void changeRenderer(int32_t rendererID);
  // The display-preset menu, rebuilt from the displays each time it opens.
  std::vector<PresetMenuItem> openDisplayMenu();
  void fsDeviceSelected(int64_t tag);

  // ---- Window events (main thread) ----
  void windowDidEndLiveResize();
  void windowDidMove();
  void windowDidChangeBackingProperties();
  void windowShouldClose();
  void windowWillEnterFullScreen();
  void windowDidEnterFullScreen();
  void windowWillExitFullScreen();
  void windowDidExitFullScreen();

  // ---- Displays and full screen (main thread) ----
  // "Untitled Display" unless the monitor names itself with a known vendor and model.
  static std::string displayName(const OutputDisplay& display);
  std::vector<std::string> getTheListOfOutputDisplays() const;
  void screensChanged();
  // The display configuration changed: every display that went away is handed to
  // handleRemovalOfScreen(), then screensChanged().
  void displayConfigurationChanged();
  void handleRemovalOfScreen(uint32_t displayNumber);
  void sendScreenInfoToMax();
  void setFullScreenUsingPreset(int64_t preset);

  // ---- Replies ----
  void sendWindowPosToMax();

  // ---- Read by the menu and the tests ----
  const std::vector<SizeMenuItem>& windowSizeItems() const { return windowSizeItems_; }
  const std::vector<SizeMenuItem>& renderSizeItems() const { return renderSizeItems_; }
  const std::vector<RendererMenuItem>& rendererItems() const { return rendererItems_; }
  PointD windowPosition() const { return windowPosition_; }
  SizeD glContentSize() const { return glContentSize_; }
  SizeD glRenderSize() const { return glRenderSize_; }
  bool onTopItem() const { return onTopItem_; }
  bool statusItem() const { return statusItem_; }
  bool statusItemEnabled() const { return statusItemEnabled_; }
  bool statusBarHidden() const { return statusBarHidden_; }
  bool titleBarVisible() const { return window_.isTitled(); }
  int32_t currentStage() const { return currentStage_; }
  int64_t targetScreenID() const { return targetScreenID_; }
  int64_t selectedFullScreenPreset() const { return selectedFullScreenPreset_; }
  bool isWindowUnstable() const { return isWindowUnstable_; }

 private:
  void sendMessageToDevice(const std::string& text);
  void sendRenderSizeToDevice(SizeD size);
  void sendWindowSizeToDevice(SizeD size);
  void setFullscreenOnScreen(const OutputDisplay& display);
  void moveFullscreenToScreen(const OutputDisplay& display);
  void finishMoveToTarget();
  void finishPlainExit();
  // statusBarHidden_ and the strip under the picture together.
  void setStatusBarHidden(bool hidden);
  // Runs fn on the main loop while the controller lives.
  void onMain(std::function<void(FullscreenWindowController&)> fn);

  MainLoop& mainLoop_;
  WindowPort& window_;
  DisplayPort& displays_;
  OutputViewPort& view_;
  Hooks hooks_;
  StatusBarPort* statusBar_ = nullptr;
  std::weak_ptr<MessageSender> sender_;

  int64_t targetScreenID_ = -1;
  int32_t currentStage_ = 0;
  std::vector<SizeMenuItem> renderSizeItems_;
  std::vector<SizeMenuItem> windowSizeItems_;
  std::vector<RendererMenuItem> rendererItems_;
  std::vector<PresetMenuItem> displayMenuItems_;
  bool displayMenuOpened_ = false;
  bool frameIsBeingSetProgramatically_ = false;
  bool firstPositionMessage_ = true;
  double lastPositionMessageTimestamp_ = 0.0;
  PointD lastPositionMessageValue_;
  bool isWindowUnstable_ = false;
  bool statusItem_ = false;
  bool statusItemEnabled_ = true;
  bool statusBarHidden_ = true;
  bool onTopItem_ = false;
  bool renderSizeFollowsWindow_ = false;
  int64_t currentScreenCount_ = 0;
  int64_t selectedFullScreenPreset_ = 0;
  std::vector<uint32_t> knownDisplayNumbers_;
  PointD windowPosition_;
  SizeD glContentSize_;
  SizeD glRenderSize_;
};

}  // namespace tolvane
