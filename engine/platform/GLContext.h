#pragma once
// GL contexts of the engine: SDL2 contexts with a compatibility profile, entry points through
// libepoxy. Every context made here belongs to one share group, so textures, buffers, programs
// and sync objects made in one are usable in all; framebuffers and vertex arrays stay private to
// the context that made them.
//
// Rules:
// - A context is current on at most one thread. makeCurrent() on a context that another thread
//   holds fails (an assertion in debug builds, false and a log line otherwise).
// - The first create() initialises SDL's video subsystem and loads the GL library; call it on the
//   main thread. Without a display (no DISPLAY or WAYLAND_DISPLAY, or the display refuses SDL)
//   SDL runs on its offscreen driver, and one log line says that the engine renders headless;
//   a driver named in SDL_VIDEODRIVER is used as it is. Later contexts may be made on any thread
//   (creation is serialised internally and leaves the calling thread's current context as it was).
// - Each context has a deferred-deletion list: GL objects that die on a thread where their
//   context is not current are handed to it, and the thread that uses the context runs them
//   (makeCurrent() and drainDeferredDeletions() do). The list is bounded; see GLDeletionList.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/GPUDevices.h"

namespace tolvane {

// The attributes every context of the engine is made with (the engine's "pixel format").
struct GLPixelFormat {
  int majorVersion = 2;  // asked for; Mesa hands out its newest compatibility context (4.5)
  int minorVersion = 1;
  bool compatibilityProfile = true;
  bool doubleBuffer = true;
};

// A bounded, thread-safe list of GL deletions waiting for their context's thread.
class GLDeletionList {
 public:
  static constexpr size_t kCapacity = 16384;

  // Queues a deletion. False when the list is closed (its context is gone) or full; a full list
  // logs one line per overflow burst and the object's GL name is leaked rather than deleted in
  // the wrong context.
  bool push(std::function<void()> deleter);
  // Runs and removes every queued deletion; the caller's thread must have a context of the
  // share group current (for per-context objects: the list's own context).
  size_t drain();
  // After close() every push() fails; queued deletions are dropped (the context took them).
  void close();
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::function<void()>> items_;
  bool closed_ = false;
  bool overflowLogged_ = false;
};

class GLContext {
 public:
  // Makes a new context in the engine's share group, current on no thread. Returns nullptr
  // (with a log line that gives SDL's reason) when no context can be made.
  static std::unique_ptr<GLContext> create(std::string name);

  // Must not be current on another thread. Runs its pending deletions with itself current on the
  // calling thread, then destroys the context; the calling thread's previous current context is
  // made current again.
  ~GLContext();
  GLContext(const GLContext&) = delete;
  GLContext& operator=(const GLContext&) = delete;

  // Makes the context current on the calling thread (replacing the thread's previous one) and
  // runs its pending deletions. False when another thread holds it or SDL refuses.
  bool makeCurrent();
  // Releases the context from the calling thread; nothing when it is not current here.
  void doneCurrent();
  // Releases whatever engine context is current on the calling thread.
  static void clearCurrent();
  // The engine context current on the calling thread, or nullptr.
  static GLContext* current();
  bool isCurrent() const { return current() == this; }

  // Swap interval of the context's drawable (0: no vsync). Needs the context current.
  bool setSwapInterval(int interval);

  // Shows the drawable's back buffer (its window's picture). Needs the context current; false
  // otherwise.
  bool swapBuffers();

  // Deferred deletion. The list outlives the context (GL objects keep a reference to it).
  const std::shared_ptr<GLDeletionList>& deletionList() const { return deletions_; }
  // Runs the context's pending deletions and those of the share group; the context must be
  // current on the calling thread. Returns how many ran.
  size_t drainDeferredDeletions();
  // Deletions of shared objects (textures, buffers, programs, syncs) whose own context has gone:
  // any context of the group may run them.
  static GLDeletionList& shareGroupDeletions();

  const std::string& name() const { return name_; }
  // The GL_RENDERER text of the share group ("" before the first context exists).
  static std::string rendererString();

 private:
  friend class OutputWindow;

  GLContext(std::string name, void* window, void* context);
  // Makes a context in the share group on the SDL window that makeWindow makes (called under the
  // platform lock, after SDL video started); the context owns the window.
  static std::unique_ptr<GLContext> createWithWindow(std::string name, const std::function<void*()>& makeWindow);
  void* sdlWindow() const { return window_; }

  std::string name_;
  void* window_;   // SDL_Window*: a hidden 1x1 drawable, or the output window (OutputWindow)
  void* context_;  // SDL_GLContext
  std::atomic<std::thread::id> holder_{};
  std::shared_ptr<GLDeletionList> deletions_;
};

// Makes a context current for a scope and puts the thread's previous one back afterwards.
class ScopedGLContext {
 public:
  explicit ScopedGLContext(GLContext& context);
  ~ScopedGLContext();
  ScopedGLContext(const ScopedGLContext&) = delete;
  ScopedGLContext& operator=(const ScopedGLContext&) = delete;
  bool ok() const { return ok_; }

 private:
  GLContext* previous_;
  bool ok_;
};

namespace glplatform {

// The pixel format every context is made with.
GLPixelFormat pixelFormat();

// Asks that the share group run on this device (one of enumerateGPUDevices()). Effective only
// before the first context exists: returns false afterwards. The offscreen driver takes the EGL
// device by index (SDL_HINT_EGL_DEVICE); under X11 Mesa takes DRI_PRIME (PCI devices) or
// LIBGL_ALWAYS_SOFTWARE (the software renderer). Variables the user has set win.
bool preferDevice(const GPUDeviceInfo& device);

// True once the first context has been made.
bool initialised();

}  // namespace glplatform

}  // namespace tolvane
