/*
 * Builds the output window on the main loop and routes its events. The constructor makes the
 * window through the shared GL renderers, then the fullscreen controller, the status bar and the
 * menu, whose draw calls become the scene's window overlay. connect() hands the fullscreen
 * controller to the router, and start() sets the global state source, starts the controller and
 * begins polling events on a self-rescheduling timer. The destructor stops the frames and clears
 * the overlay before releasing the strip's GL objects.
 */
#include "engine/app/EngineOutput.h"

#include "engine/app/OutputShortcuts.h"
#include "engine/platform/Log.h"
#include "engine/platform/OutputWindow.h"
#include "engine/scene/Scene.h"
#include "engine/sources/capture/CapturePreviewWindow.h"

namespace tolvane {

EngineOutput::EngineOutput(MainLoop& mainLoop)
    : mainLoop_(mainLoop), alerts_(std::make_unique<UpdateAlertWindow>(mainLoop)) {
  // Camera sources make their preview windows on this loop (the main thread).
  setPreviewWindowLoop(&mainLoop_);
  controller_.initUsingSharedOpenGL(sharedOpenGL_, kDefaultSize);
  // Without a window the rest is skipped, leaving fullscreen_, ports_, statusBar_ and menu_ null;
  // connect() and handleEvent() test fullscreen_ for that case.
  if (controller_.window() == nullptr) return;
  ports_ = std::make_unique<OutputWindowPorts>(mainLoop_, controller_);
  fullscreen_ = std::make_shared<FullscreenWindowController>(mainLoop_, *ports_, *ports_, *ports_);
  ports_->setController(fullscreen_.get());
  // The status bar: the texture sources' memory, from their notices, and the process's figures.
  statusBar_ = std::make_unique<StatusBar>(mainLoop_, std::make_shared<ResourceTracker>());
  // Each change in the bar's height, in points, is passed to the controller as its bottom inset.
  statusBar_->setHeightHook([this](double points) { controller_.setBottomInset(points); });
  fullscreen_->setStatusBar(statusBar_.get());
  std::vector<RendererMenuItem> renderers;
  for (const RendererInfo& info : sharedOpenGL_.renderers())
    renderers.push_back(RendererMenuItem{info.name.value_or(kUnsupportedDeviceText), info.rendererID, false});
  // The first hook quits the loop; the second saves a new renderer choice through
  // restartWithRenderer().
  fullscreen_->setHooks({[this] { mainLoop_.quit(0); }, [this](int32_t id) { restartWithRenderer(id); }});
  fullscreen_->initDefaultState(std::move(renderers), sharedOpenGL_.currentRendererID());
  menu_ = std::make_unique<OutputMenu>(mainLoop_, *fullscreen_);
  // The display clock is stopped until start().
  if (Scene* scene = controller_.getSceneRef()) {
    statusBar_->setWindowSize(controller_.window()->windowSize(), controller_.window()->drawableSize());
    // Raw pointers are captured: the destructor clears this overlay before menu_ and statusBar_
    // are destroyed.
    scene->setWindowOverlay([menu = menu_.get(), bar = statusBar_.get()] {
      bar->draw();
      menu->draw();
    });
  }
}

EngineOutput::~EngineOutput() {
  setPreviewWindowLoop(nullptr);
  // A pending poll would otherwise call pollEvents() on a destroyed object.
  if (pollTimer_ != 0) mainLoop_.cancelTimer(pollTimer_);
  // No frame may draw the menu once it is gone.
  controller_.stop();
  if (Scene* scene = controller_.getSceneRef()) scene->setWindowOverlay(nullptr);
  if (statusBar_ && controller_.window() != nullptr) {
    // The strip's GL objects live in the window context.
    ScopedGLContext current(controller_.window()->context());
    // Released only if the window context could be made current.
    if (current.ok()) statusBar_->releaseGL();
  }
}

void EngineOutput::connect(const std::shared_ptr<DataConnection>& router) {
  if (!fullscreen_) return;
  ports_->setTitle(FullscreenWindowController::kTitle);
  router->setFullscreenController(fullscreen_);
  fullscreen_->setReplySender(router);
}

void EngineOutput::start(const std::shared_ptr<GlobalStateSource>& globalSettings) {
  // The display must not blank or lock while the engine shows its picture.
  if (fullscreen_ && !keepDisplayAwake()) logLine("output window: could not keep the screen saver off");
  controller_.setGlobalStateSource(globalSettings);
  controller_.markReady();
  controller_.start();
  pollEvents();
}

void EngineOutput::handleEvent(const WindowEvent& event) {
  if (alerts_->handleEvent(event)) return;
  if (!fullscreen_) {
    if (event.kind == WindowEvent::Kind::kCloseRequested) mainLoop_.quit(0);
    controller_.handleWindowEvent(event);
    return;
  }
  controller_.handleWindowEvent(event);
  // Only events of the output window resize the bar and reach the menu; an event the menu takes
  // goes no further.
  if (event.windowID == controller_.window()->windowID())
    statusBar_->setWindowSize(controller_.window()->windowSize(), controller_.window()->drawableSize());
  if (event.windowID == controller_.window()->windowID() &&
      menu_->handleEvent(event, controller_.window()->windowSize(), controller_.window()->drawableSize()))
    return;
  // Key presses not taken by the menu go to the shortcuts and never reach the ports.
  if (event.kind == WindowEvent::Kind::kKeyDown) {
    runShortcut(*fullscreen_, event.key, event.ctrl, event.shift);
    return;
  }
  ports_->handleEvent(event);
}

void EngineOutput::pollEvents() {
  pollWindowEvents([this](const WindowEvent& event) { handleEvent(event); });
  // Each poll schedules the next one, so pollTimer_ always holds the latest timer for the
  // destructor to cancel.
  pollTimer_ = mainLoop_.after(kEventPollInterval, [this] { pollEvents(); });
}

void EngineOutput::restartWithRenderer(int32_t rendererID) {
  sharedOpenGL_.setCurrentRendererID(rendererID);
  sharedOpenGL_.saveRendererSettings();
  // The choice is saved either way; only "Restart" quits the loop now, with restartRequested_ set.
  if (askQuestion("Changing GPU requires app restart to take effect", "Would you like to restart now?", "Restart",
                  "Later")) {
    restartRequested_ = true;
    mainLoop_.quit(0);
  }
}

}  // namespace tolvane
