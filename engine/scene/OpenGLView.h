#pragma once
// The output window's GL view and its controller.
//
// OpenGLViewController makes, at start-up, the output window with its window context (in the
// share group of SharedOpenGL's shared context), the view that shows the Scene in it, the Scene,
// and the display clock whose ticks start every frame. The view keeps the render size, fits
// itself into the window's content with the render size's aspect ratio (centred, whole points)
// and hands render and viewport sizes to the Scene. Every geometry change stops the display clock
// around it, so that the display thread never draws while the sizes change.
//
// Start-up order (application): initUsingSharedOpenGL(), getSceneRef(), setGlobalStateSource(),
// markReady(), start(). start() and stop() do nothing before markReady().
//
// Threads: everything here on the main thread, except drawForOutputTime(), which the display
// clock calls on its own thread for every refresh. The controller takes no lock: stopping the
// display clock (which waits for a tick in progress) is what keeps the main thread's size changes
// apart from the display thread's frames. The window context is current on the display thread
// inside a frame and on no thread otherwise.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/platform/DisplayClock.h"
#include "engine/platform/OutputWindow.h"
#include "engine/scene/GlobalState.h"
#include "engine/render/TextureSource.h"

namespace tolvane {

class OpenGLViewController;
class Scene;
class SharedOpenGL;
class TrackStateSource;

// What the view needs of the area it is placed in (the output window's content). Main thread.
class ViewParent {
 public:
  virtual ~ViewParent() = default;
  // The parent's size in points; the view's frame is given relative to it.
  virtual SizeD contentSize() const = 0;
  // Points of the window below the parent (the status bar's strip): the parent sits on them.
  virtual double bottomInset() const { return 0.0; }
  // Drawable pixels per point of the parent's window.
  virtual double backingScaleFactor() const = 0;
};

class OpenGLView {
 public:
  // A view with the frame (0, 0, size) and that render size; no Scene, parent or controller yet.
  explicit OpenGLView(SizeD frameSize);
  ~OpenGLView();
  OpenGLView(const OpenGLView&) = delete;
  OpenGLView& operator=(const OpenGLView&) = delete;

  // The Scene that draws into this view; owned.
  Scene* tempScene() const { return tempScene_.get(); }
  void setTempScene(std::unique_ptr<Scene> scene);
  ViewParent* parent() const { return parent_; }
  void setParent(ViewParent* parent) { parent_ = parent; }
  // Whose display clock is stopped around a geometry change (not owned).
  void setController(OpenGLViewController* controller) { controller_ = controller; }

  // The size of the frames the engine renders; read from any thread.
  SizeD renderSize() const;
  void setRenderSize(SizeD size);
  RectD frame() const { return frame_; }

  // The geometry changed: with a parent, stops the display clock, fits the frame into the
  // parent's, hands the sizes to the Scene and starts the clock again. Without a parent nothing
  // happens.
  void reshape();
  // The largest frame of the render size's aspect ratio within a parent frame of that size,
  // centred; origin relative to the parent (its own origin is not added); origin and size each
  // rounded to whole points, halves away from zero. A render size without a positive, finite width
  // and height gives the parent's whole frame.
  RectD makeBestFitFrameWithinFrame(const RectD& parentFrame) const;
  // With a Scene: the Scene's render size = renderSize(), its viewport = viewportSize().
  void resizeScene();
  // The viewport the Scene draws into: the frame's size × the parent's backing scale (1 without a
  // parent), width and height each truncated to whole pixels.
  SizeD viewportSize() const;
  static SizeD viewportSizeFor(SizeD frameSize, double backingScale);
  // Where the viewport's lower-left corner sits in the drawable, in pixels: the frame's origin
  // turned to GL's bottom-up rows within a parent of parentHeight, × the backing scale, truncated;
  // raised by the parent's bottom inset.
  SizeD viewportOrigin() const;
  static SizeD viewportOriginFor(const RectD& frame, double parentHeight, double backingScale);

  // Display thread: the Scene's frame for this refresh; nothing without a Scene.
  void drawForOutputTime(const OutputTimeStamp& timeStamp);

  // Diagnostics, passed to the Scene.
  void toggleDebugModeDraw(bool on);
  void changeLetterbox(bool horizontal, float value);
  void setRtweak(double rtweak);
  void printDebugInfo();
  void printGLError();

 private:
  std::unique_ptr<Scene> tempScene_;
  ViewParent* parent_ = nullptr;
  OpenGLViewController* controller_ = nullptr;
  RectD frame_;
  mutable std::mutex renderSizeMutex_;
  SizeD renderSize_;
};

class OpenGLViewController {
 public:
  OpenGLViewController();
  // Stops the display clock, then the Scene goes, then the window.
  ~OpenGLViewController();
  OpenGLViewController(const OpenGLViewController&) = delete;
  OpenGLViewController& operator=(const OpenGLViewController&) = delete;

  // Makes the output window (initialSize points) with its window context (swap interval 1), the
  // view placed in the window, the Scene on the window context and the display clock at the
  // display's refresh rate, stopped. Main thread, once. False when no window could be made
  // (logged): the view then has no Scene and there is no display clock.
  bool initUsingSharedOpenGL(SharedOpenGL& shared, SizeD initialSize);
  // Places the view in a parent (the window's content in the engine; a stand-in in tests).
  void addToView(ViewParent* parent);
  // The strip along the bottom of the output window, in points (0: none): the view is fitted into
  // the content above it. Reshapes the view.
  void setBottomInset(double points);
  double bottomInset() const;
  // The display clock to drive the view; its callback is set here. initUsingSharedOpenGL() makes
  // one; tests hand in their own. Only while stopped.
  void setDisplayLink(std::unique_ptr<DisplayClock> displayLink);
  DisplayClock* displayLink() const { return displayClock_.get(); }

  // The view, owned; initUsingSharedOpenGL() makes one, tests may hand in their own (without a
  // window or Scene). Only while the display clock is stopped.
  void setGLView(std::unique_ptr<OpenGLView> view);
  OpenGLView* glView() const { return glView_.get(); }
  OutputWindow* window() const { return window_.get(); }
  Scene* getSceneRef() const;
  SharedOpenGL* topGLContext() const { return topGLContext_; }

  // Who gives each frame its global state (the engine's global settings); handed on to the
  // Scene. Before markReady().
  void setGlobalStateSource(std::shared_ptr<GlobalStateSource> source);
  const std::shared_ptr<GlobalStateSource>& globalStateSource() const { return globalStateSource_; }

  void markReady() { initDone_.store(true); }
  bool initDone() const { return initDone_.load(); }
  // After markReady(): starts or stops the display clock ("no displayLink ref" when there is
  // none). Before it: nothing.
  void start();
  void stop();

  // The render size: unchanged, the Scene takes the sizes again (the clock keeps running);
  // changed, the view reshapes.
  void setRenderSize(SizeD size);
  // An event of the output window (main thread, from the event pump): a new content size
  // reshapes the view; a move to another display sets the display clock to that display's rate.
  // Events of other windows, and close requests, are left alone.
  void handleWindowEvent(const WindowEvent& event);

  // Display thread.
  void drawForOutputTime(const OutputTimeStamp& timeStamp);

  // The Scene's track registration; false without a Scene.
  bool registerHandler(const std::shared_ptr<TrackStateSource>& handler);
  bool unregisterHandler(const std::shared_ptr<TrackStateSource>& handler);
  // The render context's device (the window context's device is fixed at creation).
  void setRenderer(int32_t virtualScreen);
  // The window context's swap interval: the display clock is stopped while the main thread holds
  // the context to set it, and started again when it ran.
  void setVsyncView(int32_t interval);

  // Diagnostics, passed through the view to the Scene.
  void toggleDebugModeDraw(bool on);
  void changeLetterbox(bool horizontal, float value);
  void setRtweak(double rtweak);
  void printDebugInfo();
  void printGLError();

  double time() const { return time_; }
  void setTime(double time) { time_ = time; }

 private:
  void initDisplayClock();

  // Destroyed in reverse: the clock stops first, then the view (and the Scene), then the window.
  std::unique_ptr<OutputWindow> window_;
  std::unique_ptr<ViewParent> windowParent_;
  std::unique_ptr<OpenGLView> glView_;
  std::unique_ptr<DisplayClock> displayClock_;
  std::atomic<bool> initDone_{false};
  std::shared_ptr<GlobalStateSource> globalStateSource_;
  SharedOpenGL* topGLContext_ = nullptr;
  double time_ = 0.0;
};

}  // namespace tolvane
