#pragma once
// SharedOpenGL: the root of the engine's GL world. Made once at start-up on the main thread; it
// holds the pixel format, the table of the machine's renderers, the chosen GPU and the shared
// context whose objects every other context of the engine shares.
//
// The GPU is chosen once per process: from the setting "kivRendererID" when that renderer is
// present, else by the default rule (removable first, then a GPU that is not Intel, then Intel,
// then the software renderer). A saved GPU that is missing gives the user notice "Saved GPU not
// available" / "Switching to <name>" and the saved value is kept. A new choice (setter + save)
// takes effect at the next start.
//
// Threads: construction on the main thread, which keeps the shared context current. Afterwards
// the table and the ID are read from any thread (accessors are atomic).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/GLContext.h"
#include "engine/platform/GPUDevices.h"
#include "engine/platform/Settings.h"

namespace tolvane {

// One renderer of the table. virtualScreen, name and vendor are present only for a renderer
// that a GL context could be made on ("unsupported device" when GL gave no text).
struct RendererInfo {
  int32_t rendererID = 0;  // kKivRendererPropertyKeyID
  bool removable = false;  // kKivRendererPropertyKeyRemovable
  bool accelerated = true;  // kKivRendererPropertyKeyAccelerated: false for the software renderer
  int32_t videoMemoryMB = 0;  // kKivRendererPropertyKeyVRAM
  std::optional<int> virtualScreen;  // kKivRendererPropertyKeyVirtualScreen
  std::optional<std::string> name;    // kKivRendererPropertyKeyName (GL_RENDERER)
  std::optional<std::string> vendor;  // kKivRendererPropertyKeyVendor (GL_VENDOR)
};

inline constexpr const char* kRendererIDSettingsKey = "kivRendererID";
inline constexpr const char* kUnsupportedDeviceText = "unsupported device";

class SharedOpenGL {
 public:
  using DeviceEnumerator = std::function<std::vector<GPUDeviceInfo>()>;

  // init: builds the table, chooses the renderer, makes the shared context current on the
  // calling thread. On failure logs "Couldn't create OpenGL Context!" and initialised() is false.
  explicit SharedOpenGL(Settings& settings = Settings::shared(),
                        DeviceEnumerator enumerate = &enumerateGPUDevices);
  ~SharedOpenGL();
  SharedOpenGL(const SharedOpenGL&) = delete;
  SharedOpenGL& operator=(const SharedOpenGL&) = delete;

  static GLPixelFormat createGLPixelFormat() { return glplatform::pixelFormat(); }
  // The table of these devices, in their order.
  static std::vector<RendererInfo> createRendererInfo(const std::vector<GPUDeviceInfo>& devices);
  // The default rule over a table; nullopt for an empty table.
  static std::optional<RendererInfo> chooseDefaultRenderer(const std::vector<RendererInfo>& table);
  // The renderer a start-up on this table takes: the one saved under "kivRendererID" when the
  // table has it, else the default rule; nullopt for an empty table. Only reads the settings.
  static std::optional<RendererInfo> rendererToUse(const std::vector<RendererInfo>& table,
                                                   const Settings& settings);

  std::optional<RendererInfo> rendererForID(int32_t rendererID) const;
  std::optional<RendererInfo> rendererForVirtualScreen(int virtualScreen) const;
  // The renderer's GL_RENDERER text; nullopt when unknown or the renderer had no context.
  std::optional<std::string> rendererNameForID(int32_t rendererID) const;
  // -1 when there is no such renderer or no context could be made on it.
  int virtualScreenForRendererID(int32_t rendererID) const;
  std::optional<RendererInfo> chooseDefaultRenderer() const;
  bool rendererAvailable(int32_t rendererID) const;
  // Stores currentRendererID() under "kivRendererID".
  bool saveRendererSettings();
  // Takes a saved, non-zero "kivRendererID" as currentRendererID(); false when there is none.
  bool loadRendererSettings();

  // The shared context; nullptr when it could not be made.
  GLContext* sharedContext() const { return sharedContext_.get(); }
  void setSharedContext(std::unique_ptr<GLContext> context) { sharedContext_ = std::move(context); }
  int32_t currentRendererID() const { return currentRendererID_.load(); }
  void setCurrentRendererID(int32_t rendererID) { currentRendererID_.store(rendererID); }
  std::vector<RendererInfo> renderers() const;
  void setRenderers(std::vector<RendererInfo> renderers);
  bool initialised() const { return initialised_.load(); }
  void setInitialised(bool v) { initialised_.store(v); }

 private:
  Settings& settings_;
  std::unique_ptr<GLContext> sharedContext_;
  std::atomic<int32_t> currentRendererID_{0};
  mutable std::mutex renderersMutex_;
  std::vector<RendererInfo> renderers_;
  std::vector<GPUDeviceInfo> devices_;
  std::atomic<bool> initialised_{false};
};

}  // namespace tolvane
