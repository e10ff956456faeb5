/*
 * OpenGLView fits a frame with the render size's aspect ratio into its parent's content area,
 * turns it into a viewport in drawable pixels with a bottom-left origin, and hands render size,
 * viewport size and origin to its Scene. OpenGLViewController creates the output window, the Scene
 * on the window's context, the parent that reports the window's content, and the display clock
 * whose ticks reach the Scene through the controller and the view. A reshape stops the clock, lays
 * out again and restarts it; start and stop act only once initDone_ is set. The remaining
 * controller methods forward to the view or the Scene, doing nothing when either is absent.
 */
#include "engine/scene/OpenGLView.h"

#include <algorithm>
#include <cmath>

#include "engine/platform/Log.h"
#include "engine/render/SharedOpenGL.h"
#include "engine/scene/Scene.h"

namespace tolvane {
namespace {

// The output window's content as the view's parent.
class OutputWindowParent : public ViewParent {
 public:
  // Holds a reference to the window, so the window must outlive this parent.
  explicit OutputWindowParent(const OutputWindow& window) : window_(window) {}
  SizeD contentSize() const override {
    IntSize size = window_.windowSize();
    // The bottom inset is taken off the window height, never below zero: an 800x600 window with an
    // inset of 40 reports 800x560.
    return SizeD{static_cast<double>(size.width), std::max(0.0, static_cast<double>(size.height) - inset_)};
  }
  double bottomInset() const override { return inset_; }
  double backingScaleFactor() const override { return window_.backingScaleFactor(); }
  void setBottomInset(double points) { inset_ = points; }

 private:
  const OutputWindow& window_;
  double inset_ = 0.0;
};

// Rejects NaN, infinities, zero and negatives, so one check guards every division and scale below.
bool positiveFinite(double v) { return std::isfinite(v) && v > 0.0; }

// Pixels: truncated towards zero; a size that is not a positive, finite number gives 0.
double wholePixels(double v) { return positiveFinite(v) ? std::trunc(v) : 0.0; }

}  // namespace

// ---- OpenGLView ----

OpenGLView::OpenGLView(SizeD frameSize)
    : frame_{0.0, 0.0, frameSize.width, frameSize.height}, renderSize_(frameSize) {}

OpenGLView::~OpenGLView() = default;

void OpenGLView::setTempScene(std::unique_ptr<Scene> scene) { tempScene_ = std::move(scene); }

// The mutex serialises reads and writes of the size pair, so no reader sees a half-written size.
SizeD OpenGLView::renderSize() const {
  std::lock_guard lock(renderSizeMutex_);
  return renderSize_;
}

void OpenGLView::setRenderSize(SizeD size) {
  std::lock_guard lock(renderSizeMutex_);
  renderSize_ = size;
}

// The clock is stopped around the relayout so no frame is drawn while the Scene's sizes change.
void OpenGLView::reshape() {
  if (parent_ == nullptr) return;
  if (controller_ != nullptr) controller_->stop();
  const SizeD parentSize = parent_->contentSize();
  frame_ = makeBestFitFrameWithinFrame(RectD{0.0, 0.0, parentSize.width, parentSize.height});
  resizeScene();
  if (controller_ != nullptr) controller_->start();
}

// Example: parent 1000x600, render 1920x1080, aspect 1.778; 600 x 1.778 = 1067 > 1000, so height =
// 562.5 and width stays 1000; the origin y of 18.75 rounds to 19 and the height to 563. A render
// size that is not positive and finite leaves the frame filling the parent.
RectD OpenGLView::makeBestFitFrameWithinFrame(const RectD& parentFrame) const {
  const double parentWidth = parentFrame.width;
  const double parentHeight = parentFrame.height;
  const SizeD render = renderSize();
  double width = parentWidth;
  double height = parentHeight;
  if (positiveFinite(render.width) && positiveFinite(render.height)) {
    const double aspect = render.width / render.height;
    if (parentHeight * aspect > parentWidth) {
      height = parentWidth / aspect;
    } else {
      width = parentHeight * aspect;
    }
  }
  // std::round rounds halves away from zero.
  return RectD{std::round((parentWidth - width) / 2.0), std::round((parentHeight - height) / 2.0), std::round(width),
               std::round(height)};
}

// A backing scale that is not positive and finite counts as 1; a frame of 1000x563 at scale 2
// gives a 2000x1126 pixel viewport.
SizeD OpenGLView::viewportSizeFor(SizeD frameSize, double backingScale) {
  if (!positiveFinite(backingScale)) backingScale = 1.0;
  return SizeD{wholePixels(frameSize.width * backingScale), wholePixels(frameSize.height * backingScale)};
}

SizeD OpenGLView::viewportSize() const {
  return viewportSizeFor(frame_.size(), parent_ != nullptr ? parent_->backingScaleFactor() : 1.0);
}

// The frame's y counts from the top, the viewport origin from the bottom: parent height 600, frame
// y 19 and height 563 give 18 points, 36 pixels at scale 2. A negative or non-finite result
// becomes 0.
SizeD OpenGLView::viewportOriginFor(const RectD& frame, double parentHeight, double backingScale) {
  if (!positiveFinite(backingScale)) backingScale = 1.0;
  const auto whole = [](double v) { return v > 0.0 && std::isfinite(v) ? std::trunc(v) : 0.0; };
  return SizeD{whole(frame.x * backingScale), whole((parentHeight - frame.y - frame.height) * backingScale)};
}

SizeD OpenGLView::viewportOrigin() const {
  if (parent_ == nullptr) return SizeD{};
  const double scale = parent_->backingScaleFactor();
  SizeD origin = viewportOriginFor(frame_, parent_->contentSize().height, scale);
  // The content height excludes the inset, which sits at the window bottom, so the viewport moves
  // up by the inset in pixels: 40 points at scale 2 add 80.
  const double inset = parent_->bottomInset() * (positiveFinite(scale) ? scale : 1.0);
  if (positiveFinite(inset)) origin.height += std::trunc(inset);
  return origin;
}

void OpenGLView::resizeScene() {
  if (!tempScene_) return;
  tempScene_->setSceneRenderSizeTo(renderSize(), viewportSize(), viewportOrigin());
}

void OpenGLView::drawForOutputTime(const OutputTimeStamp& timeStamp) {
  if (tempScene_) tempScene_->drawForOutputTime(timeStamp);
}

void OpenGLView::toggleDebugModeDraw(bool on) {
  if (tempScene_) tempScene_->toggleDebugModeDraw(on);
}

void OpenGLView::changeLetterbox(bool horizontal, float value) {
  if (tempScene_) tempScene_->changeLetterbox(horizontal, value);
}

void OpenGLView::setRtweak(double rtweak) {
  if (tempScene_) tempScene_->setRtweak(rtweak);
}

void OpenGLView::printDebugInfo() {
  if (tempScene_) tempScene_->printDebugInfo();
}

void OpenGLView::printGLError() {
  if (tempScene_) tempScene_->printGLError();
}

// ---- OpenGLViewController ----

OpenGLViewController::OpenGLViewController() = default;

// Stopping the clock first keeps its callback, which reaches glView_ through this, from drawing
// while the view is released.
OpenGLViewController::~OpenGLViewController() {
  if (displayClock_) displayClock_->stop();
  glView_.reset();
}

// The view is created even when no window can be; the result says whether a window, and so a
// Scene, exists.
bool OpenGLViewController::initUsingSharedOpenGL(SharedOpenGL& shared, SizeD initialSize) {
  initDone_.store(false);
  topGLContext_ = &shared;
  setGLView(std::make_unique<OpenGLView>(initialSize));

  const IntSize points{static_cast<int>(wholePixels(initialSize.width)), static_cast<int>(wholePixels(initialSize.height))};
  window_ = shared.initialised() ? OutputWindow::create("Tolvane", points) : nullptr;
  if (window_) {
    GLContext& windowContext = window_->context();
    {
      // Swap interval 1: a swap waits for the display's refresh. Without a display (offscreen
      // driver) there is nothing to wait for and SDL may refuse; the clock paces the frames.
      ScopedGLContext current(windowContext);
      if (current.ok()) windowContext.setSwapInterval(1);
    }
    // The Scene starts with the size in points; the reshape below replaces it with pixel sizes.
    glView_->setTempScene(std::make_unique<Scene>(windowContext, initialSize));
    windowParent_ = std::make_unique<OutputWindowParent>(*window_);
    // The parent must be set before reshape, which returns at once without one.
    addToView(windowParent_.get());
    // The first layout: the frame fitted into the window, and the viewport in drawable pixels
    // (the Scene starts with the size in points, which a high-density display would show in a
    // corner).
    glView_->reshape();
  } else {
    logLine("OpenGLViewController: no output window; the engine renders nothing");
  }
  initDisplayClock();
  return window_ != nullptr;
}

void OpenGLViewController::initDisplayClock() {
  if (!window_) {
    // The clock ticks for the display that shows the window; without a window there is none.
    LogFormat("\t\terr %d creating display link in %s", -1, __func__);
    return;
  }
  // The clock starts at the refresh rate of the display showing the window; it is only started
  // later, by start.
  auto displayLink = std::make_unique<DisplayClock>();
  displayLink->setRefreshRate(window_->refreshRateHz());
  setDisplayLink(std::move(displayLink));
}

void OpenGLViewController::setGLView(std::unique_ptr<OpenGLView> view) {
  glView_ = std::move(view);
  if (glView_) glView_->setController(this);
}

void OpenGLViewController::addToView(ViewParent* parent) {
  if (glView_) glView_->setParent(parent);
}

void OpenGLViewController::setBottomInset(double points) {
  // Only an OutputWindowParent carries a settable inset; an unchanged value skips the reshape.
  auto* parent = dynamic_cast<OutputWindowParent*>(windowParent_.get());
  if (parent == nullptr || parent->bottomInset() == points) return;
  parent->setBottomInset(points);
  if (glView_) glView_->reshape();
}

double OpenGLViewController::bottomInset() const {
  return windowParent_ ? windowParent_->bottomInset() : 0.0;
}

void OpenGLViewController::setDisplayLink(std::unique_ptr<DisplayClock> displayLink) {
  if (displayClock_) displayClock_->stop();
  displayClock_ = std::move(displayLink);
  // The callback captures this; the controller owns the clock and stops it before replacing or
  // destroying it.
  if (displayClock_) displayClock_->setCallback([this](const OutputTimeStamp& timeStamp) { drawForOutputTime(timeStamp); });
}

Scene* OpenGLViewController::getSceneRef() const { return glView_ ? glView_->tempScene() : nullptr; }

void OpenGLViewController::setGlobalStateSource(std::shared_ptr<GlobalStateSource> source) {
  // Kept here as well as handed to the Scene, which receives it only if it exists now.
  globalStateSource_ = source;
  if (Scene* scene = getSceneRef()) scene->setGlobalStateSource(std::move(source));
}

void OpenGLViewController::start() {
  if (!initDone_.load()) return;
  if (!displayClock_) {
    logLine("no displayLink ref");
    return;
  }
  // Checking isRunning makes repeated start calls harmless; stop below does the same.
  if (!displayClock_->isRunning()) displayClock_->start();
}

void OpenGLViewController::stop() {
  if (!initDone_.load()) return;
  if (!displayClock_) {
    logLine("no displayLink ref");
    return;
  }
  if (displayClock_->isRunning()) displayClock_->stop();
}

void OpenGLViewController::setRenderSize(SizeD size) {
  if (!glView_) return;
  const SizeD before = glView_->renderSize();
  glView_->setRenderSize(size);
  // An unchanged size only resends the sizes to the Scene; a new size may change the aspect ratio,
  // so the frame is fitted again.
  if (size == before)
    glView_->resizeScene();
  else
    glView_->reshape();
}

void OpenGLViewController::handleWindowEvent(const WindowEvent& event) {
  // Events for other windows, or arriving before the window and view exist, are ignored.
  if (!window_ || !glView_ || event.windowID != window_->windowID()) return;
  switch (event.kind) {
    case WindowEvent::Kind::kResized:
      glView_->reshape();
      break;
    case WindowEvent::Kind::kDisplayChanged:
      // The clock follows the new display's rate from its next tick.
      if (displayClock_) displayClock_->setRefreshRate(window_->refreshRateHz());
      break;
    case WindowEvent::Kind::kCloseRequested:
    case WindowEvent::Kind::kMoved:
    case WindowEvent::Kind::kDisplaysChanged:
    case WindowEvent::Kind::kKeyDown:
    case WindowEvent::Kind::kMouseButtonDown:
    case WindowEvent::Kind::kMouseButtonUp:
    case WindowEvent::Kind::kMouseMoved:
      break;  // the application decides
  }
}

void OpenGLViewController::drawForOutputTime(const OutputTimeStamp& timeStamp) {
  if (glView_) glView_->drawForOutputTime(timeStamp);
}

bool OpenGLViewController::registerHandler(const std::shared_ptr<TrackStateSource>& handler) {
  Scene* scene = getSceneRef();
  // Without a Scene no handler can be registered, and false is returned.
  return scene != nullptr && scene->registerHandler(handler);
}

bool OpenGLViewController::unregisterHandler(const std::shared_ptr<TrackStateSource>& handler) {
  Scene* scene = getSceneRef();
  return scene != nullptr && scene->unregisterHandler(handler);
}

void OpenGLViewController::setRenderer(int32_t virtualScreen) {
  if (Scene* scene = getSceneRef()) scene->setRenderer(virtualScreen);
}

void OpenGLViewController::setVsyncView(int32_t interval) {
  if (!window_) return;
  // The display thread holds the window context inside a frame: take it only while the clock is
  // stopped.
  const bool wasRunning = displayClock_ && displayClock_->isRunning();
  if (wasRunning) displayClock_->stop();
  {
    ScopedGLContext current(window_->context());
    // A failure to make the context current or to set the interval is logged, and the clock is
    // restarted regardless.
    if (!current.ok() || !window_->context().setSwapInterval(interval))
      LogFormat("OpenGLViewController: cannot set the swap interval %d", interval);
  }
  if (wasRunning) displayClock_->start();
}

void OpenGLViewController::toggleDebugModeDraw(bool on) {
  if (glView_) glView_->toggleDebugModeDraw(on);
}

void OpenGLViewController::changeLetterbox(bool horizontal, float value) {
  if (glView_) glView_->changeLetterbox(horizontal, value);
}

void OpenGLViewController::setRtweak(double rtweak) {
  if (glView_) glView_->setRtweak(rtweak);
}

void OpenGLViewController::printDebugInfo() {
  if (glView_) glView_->printDebugInfo();
}

void OpenGLViewController::printGLError() {
  if (glView_) glView_->printGLError();
}

}  // namespace tolvane
