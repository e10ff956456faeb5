#include "engine/platform/GLContext.h"

#include <SDL.h>
#include <epoxy/gl.h>

#include <cstdlib>
#include <cstring>

#include "engine/platform/Log.h"

namespace tolvane {
namespace {

thread_local GLContext* tCurrent = nullptr;

// SDL keeps the GL attributes and the "share with current" choice in process-wide state, so
// everything that creates or destroys a context runs under one mutex. The root context is the
// parent of every context: it draws nothing and is current only inside this mutex, just long
// enough to make a sibling, so it is never current on two threads.
struct Platform {
  std::mutex mutex;
  bool attempted = false;
  bool ready = false;
  SDL_Window* rootWindow = nullptr;
  SDL_GLContext rootContext = nullptr;
  std::optional<GPUDeviceInfo> preferred;
  std::string renderer;
  std::atomic<bool> initialised{false};
};

Platform& platform() {
  static Platform* p = new Platform;  // never destroyed: contexts may outlive static teardown
  return *p;
}

// Sets the variable unless the user has; returns whether it was set here.
bool setEnvUnlessSet(const char* name, const std::string& value) {
  if (std::getenv(name) != nullptr) return false;
  setenv(name, value.c_str(), 0);
  return true;
}

bool usingOffscreenDriver() {
  const char* driver = SDL_GetCurrentVideoDriver();
  return driver != nullptr && std::strcmp(driver, "offscreen") == 0;
}

// Points SDL / Mesa at the preferred device; returns the variables it set (to undo them).
std::vector<const char*> applyDevicePreference(const Platform& p) {
  std::vector<const char*> set;
  if (!p.preferred) return set;
  const GPUDeviceInfo& device = *p.preferred;
  if (usingOffscreenDriver()) {
    // SDL's offscreen driver reads the EGL device index from this variable.
    if (setEnvUnlessSet("SDL_HINT_EGL_DEVICE", std::to_string(device.index))) set.push_back("SDL_HINT_EGL_DEVICE");
    return set;
  }
  if (device.software) {
    if (setEnvUnlessSet("LIBGL_ALWAYS_SOFTWARE", "1")) set.push_back("LIBGL_ALWAYS_SOFTWARE");
  } else if (!device.pciSlot.empty()) {
    std::string tag = "pci-" + device.pciSlot;
    for (char& c : tag)
      if (c == ':' || c == '.') c = '_';
    if (setEnvUnlessSet("DRI_PRIME", tag)) set.push_back("DRI_PRIME");
  }
  return set;
}

void setAttributes(const GLPixelFormat& format, bool shareWithCurrent) {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, format.compatibilityProfile
                                                       ? SDL_GL_CONTEXT_PROFILE_COMPATIBILITY
                                                       : SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, format.majorVersion);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, format.minorVersion);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, format.doubleBuffer ? 1 : 0);
  SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, shareWithCurrent ? 1 : 0);
}

SDL_Window* makeHelperWindow() {
  return SDL_CreateWindow("tolvane-gl", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 1, 1,
                          SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
}

// Puts the calling thread's engine context back after SDL calls changed what is current.
void restoreCurrent(GLContext* previous, SDL_Window* window, SDL_GLContext context) {
  if (previous != nullptr)
    SDL_GL_MakeCurrent(window, context);
  else
    SDL_GL_MakeCurrent(nullptr, nullptr);
}

// Loads the GL library and makes the root context. Called with the platform mutex held.
bool makeRootLocked(Platform& p, bool logFailures) {
  if (SDL_GL_LoadLibrary(nullptr) != 0) {
    if (logFailures) LogFormat("GL: cannot load the GL library: %s", SDL_GetError());
    return false;
  }
  setAttributes(glplatform::pixelFormat(), false);
  p.rootWindow = makeHelperWindow();
  if (p.rootWindow == nullptr) {
    if (logFailures) LogFormat("GL: cannot make a GL drawable: %s", SDL_GetError());
    SDL_GL_UnloadLibrary();
    return false;
  }
  p.rootContext = SDL_GL_CreateContext(p.rootWindow);
  if (p.rootContext == nullptr) {
    if (logFailures) LogFormat("GL: cannot make a GL context: %s", SDL_GetError());
    SDL_DestroyWindow(p.rootWindow);
    p.rootWindow = nullptr;
    SDL_GL_UnloadLibrary();
    return false;
  }
  return true;
}

bool environmentHas(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Starts SDL video on the display when there is one, else (or when the display refuses) on SDL's
// offscreen driver, and says in one line when the engine renders headless. A driver the user
// chose (SDL_VIDEODRIVER) is taken as it is. Called with the platform mutex held.
bool startVideoLocked() {
  // Signals belong to the engine's own stop-signal waiter, not to SDL.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  const bool userChoseDriver = environmentHas("SDL_VIDEODRIVER");
  const bool displayKnown = environmentHas("DISPLAY") || environmentHas("WAYLAND_DISPLAY");
  std::string displayFailure;
  if (!userChoseDriver && !displayKnown) SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    if (userChoseDriver || !displayKnown) {
      LogFormat("GL: cannot start SDL video: %s", SDL_GetError());
      return false;
    }
    displayFailure = SDL_GetError();
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
      LogFormat("GL: cannot start SDL video: %s; offscreen: %s", displayFailure.c_str(), SDL_GetError());
      return false;
    }
  }
  if (!usingOffscreenDriver()) return true;
  if (!displayFailure.empty())
    LogFormat("GL: the display refused SDL video (%s); rendering headless (SDL offscreen driver)",
              displayFailure.c_str());
  else if (userChoseDriver)
    logLine("GL: rendering headless (SDL offscreen driver)");
  else
    logLine("GL: no display; rendering headless (SDL offscreen driver)");
  return true;
}

// Called with the platform mutex held.
bool ensureInitialisedLocked(Platform& p) {
  if (p.attempted) return p.ready;
  p.attempted = true;
  if (!startVideoLocked()) return false;
  std::vector<const char*> preferenceVariables = applyDevicePreference(p);
  bool made = makeRootLocked(p, preferenceVariables.empty());
  if (!made && !preferenceVariables.empty()) {
    // The chosen device cannot serve us: render on whatever the system gives by default.
    logLine("GL: the chosen GPU cannot make a GL context; using the system's default");
    for (const char* name : preferenceVariables) unsetenv(name);
    made = makeRootLocked(p, true);
  }
  if (!made) return false;
  const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  p.renderer = renderer != nullptr ? renderer : "";
  if (!epoxy_has_gl_extension("GL_ARB_sync") && epoxy_gl_version() < 32)
    logLine("GL: the driver has no GL_ARB_sync; cross-context hand-overs are unguarded");
  // The root context is current only while a context is being made.
  SDL_GL_MakeCurrent(nullptr, nullptr);
  p.ready = true;
  p.initialised.store(true);
  return true;
}

}  // namespace

// ---- GLDeletionList ----

bool GLDeletionList::push(std::function<void()> deleter) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  if (items_.size() >= kCapacity) {
    if (!overflowLogged_) {
      overflowLogged_ = true;
      LogFormat("GL: deferred-deletion list full (%zu); leaking GL objects until it drains",
                kCapacity);
    }
    return false;
  }
  items_.push_back(std::move(deleter));
  return true;
}

size_t GLDeletionList::drain() {
  std::vector<std::function<void()>> items;
  {
    std::lock_guard lock(mutex_);
    items.swap(items_);
    overflowLogged_ = false;
  }
  for (auto& deleter : items) deleter();
  return items.size();
}

void GLDeletionList::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  items_.clear();
}

size_t GLDeletionList::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

// ---- GLContext ----

GLContext::GLContext(std::string name, void* window, void* context)
    : name_(std::move(name)),
      window_(window),
      context_(context),
      deletions_(std::make_shared<GLDeletionList>()) {}

std::unique_ptr<GLContext> GLContext::create(std::string name) {
  return createWithWindow(std::move(name), [] { return static_cast<void*>(makeHelperWindow()); });
}

std::unique_ptr<GLContext> GLContext::createWithWindow(std::string name, const std::function<void*()>& makeWindow) {
  Platform& p = platform();
  std::lock_guard lock(p.mutex);
  if (!ensureInitialisedLocked(p)) {
    LogFormat("GL: no context \"%s\": GL is not available", name.c_str());
    return nullptr;
  }
  GLContext* previous = tCurrent;
  SDL_Window* previousWindow = SDL_GL_GetCurrentWindow();
  SDL_GLContext previousContext = SDL_GL_GetCurrentContext();

  auto* window = static_cast<SDL_Window*>(makeWindow());
  if (window == nullptr) {
    LogFormat("GL: no context \"%s\": cannot make a drawable: %s", name.c_str(), SDL_GetError());
    return nullptr;
  }
  SDL_GLContext context = nullptr;
  if (SDL_GL_MakeCurrent(p.rootWindow, p.rootContext) == 0) {
    setAttributes(glplatform::pixelFormat(), true);
    context = SDL_GL_CreateContext(window);
  }
  if (context == nullptr) {
    LogFormat("GL: no context \"%s\": %s", name.c_str(), SDL_GetError());
    SDL_GL_MakeCurrent(nullptr, nullptr);
    SDL_DestroyWindow(window);
    restoreCurrent(previous, previousWindow, previousContext);
    return nullptr;
  }
  SDL_GL_MakeCurrent(nullptr, nullptr);
  restoreCurrent(previous, previousWindow, previousContext);
  return std::unique_ptr<GLContext>(new GLContext(std::move(name), window, context));
}

GLContext::~GLContext() {
  std::thread::id holder = holder_.load();
  if (holder != std::thread::id{} && holder != std::this_thread::get_id()) {
    // Destroying a context another thread is drawing with would pull it from under that
    // thread; leak it instead, loudly.
    LogFormat("GL: context \"%s\" destroyed while current on another thread; leaked",
              name_.c_str());
    deletions_->close();
    return;
  }
  GLContext* previous = tCurrent == this ? nullptr : tCurrent;
  SDL_Window* previousWindow = previous ? static_cast<SDL_Window*>(previous->window_) : nullptr;
  SDL_GLContext previousContext = previous ? previous->context_ : nullptr;

  // Delete what waits for this context while it is current here.
  if (SDL_GL_MakeCurrent(static_cast<SDL_Window*>(window_), context_) == 0) {
    tCurrent = this;
    drainDeferredDeletions();
  }
  deletions_->close();
  {
    std::lock_guard lock(platform().mutex);
    SDL_GL_MakeCurrent(nullptr, nullptr);
    SDL_GL_DeleteContext(context_);
    SDL_DestroyWindow(static_cast<SDL_Window*>(window_));
  }
  tCurrent = previous;
  if (previous != nullptr) SDL_GL_MakeCurrent(previousWindow, previousContext);
}

bool GLContext::makeCurrent() {
  if (tCurrent == this) return true;
  std::thread::id none{};
  const std::thread::id me = std::this_thread::get_id();
  if (!holder_.compare_exchange_strong(none, me)) {
    LogFormat("GL: context \"%s\" is current on another thread", name_.c_str());
    return false;
  }
  if (SDL_GL_MakeCurrent(static_cast<SDL_Window*>(window_), context_) != 0) {
    LogFormat("GL: cannot make context \"%s\" current: %s", name_.c_str(), SDL_GetError());
    holder_.store(std::thread::id{});
    // SDL may have released the thread's previous context on the way.
    if (tCurrent != nullptr) tCurrent->holder_.store(std::thread::id{});
    tCurrent = nullptr;
    return false;
  }
  if (tCurrent != nullptr) tCurrent->holder_.store(std::thread::id{});
  tCurrent = this;
  drainDeferredDeletions();
  return true;
}

void GLContext::doneCurrent() {
  if (tCurrent != this) return;
  SDL_GL_MakeCurrent(nullptr, nullptr);
  holder_.store(std::thread::id{});
  tCurrent = nullptr;
}

void GLContext::clearCurrent() {
  if (tCurrent != nullptr) tCurrent->doneCurrent();
}

GLContext* GLContext::current() { return tCurrent; }

bool GLContext::setSwapInterval(int interval) {
  if (tCurrent != this) return false;
  return SDL_GL_SetSwapInterval(interval) == 0;
}

bool GLContext::swapBuffers() {
  if (tCurrent != this) return false;
  SDL_GL_SwapWindow(static_cast<SDL_Window*>(window_));
  return true;
}

size_t GLContext::drainDeferredDeletions() {
  if (tCurrent != this) return 0;
  return deletions_->drain() + shareGroupDeletions().drain();
}

GLDeletionList& GLContext::shareGroupDeletions() {
  static GLDeletionList* list = new GLDeletionList;
  return *list;
}

std::string GLContext::rendererString() {
  std::lock_guard lock(platform().mutex);
  return platform().renderer;
}

// ---- ScopedGLContext ----

ScopedGLContext::ScopedGLContext(GLContext& context) : previous_(GLContext::current()) {
  ok_ = context.makeCurrent();
}

ScopedGLContext::~ScopedGLContext() {
  if (previous_ != nullptr)
    previous_->makeCurrent();
  else
    GLContext::clearCurrent();
}

// ---- glplatform ----

namespace glplatform {

GLPixelFormat pixelFormat() { return GLPixelFormat{}; }

bool preferDevice(const GPUDeviceInfo& device) {
  Platform& p = platform();
  std::lock_guard lock(p.mutex);
  if (p.attempted) return false;
  p.preferred = device;
  return true;
}

bool initialised() { return platform().initialised.load(); }

}  // namespace glplatform

}  // namespace tolvane
