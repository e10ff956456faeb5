/*
 * Builds the renderer table from the enumerated GPU devices, picks this process's renderer, and
 * creates the shared GL context. The constructor runs in a fixed order: the table, then the saved
 * or default choice, then an availability check that falls back with a user notice, then the
 * device preference, then context creation. Lookups copy RendererInfo under renderersMutex_, and
 * the chosen ID is atomic, so both can be read from other threads. The default rule is a static
 * function over a table, so rendererToUse can apply it without an instance.
 */
#include "engine/render/SharedOpenGL.h"

#include <algorithm>
#include <cctype>

#include "engine/platform/Log.h"
#include "engine/platform/UserNotification.h"

namespace tolvane {
namespace {

// A case-insensitive substring test on the vendor text; a missing vendor never counts as Intel.
bool containsIntel(const std::optional<std::string>& vendor) {
  if (!vendor) return false;
  std::string lower = *vendor;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("intel") != std::string::npos;
}

}  // namespace

SharedOpenGL::SharedOpenGL(Settings& settings, DeviceEnumerator enumerate) : settings_(settings) {
  // The renderer table, from the machine's devices.
  currentRendererID_.store(0);
  // A null enumerator gives an empty table; the default choice is then nullopt, and the ID stays
  // 0.
  devices_ = enumerate ? enumerate() : std::vector<GPUDeviceInfo>{};
  setRenderers(createRendererInfo(devices_));

  // The saved choice, else the default rule.
  if (!loadRendererSettings()) {
    // Reached only when nothing usable is saved, that is, absent, zero or outside the int32 range.
    if (auto fallback = chooseDefaultRenderer()) currentRendererID_.store(fallback->rendererID);
  }
  // A saved GPU that has gone: the default, with a notice; the saved value stays, so the GPU is
  // chosen again when it comes back.
  if (!rendererAvailable(currentRendererID())) {
    std::optional<RendererInfo> fallback = chooseDefaultRenderer();
    currentRendererID_.store(fallback ? fallback->rendererID : 0);
    std::optional<std::string> name = rendererNameForID(currentRendererID());
    deliverUserNotification("Saved GPU not available",
                            stringFormat("Switching to %s", name ? name->c_str() : "(null)"));
  }

  // The shared context, on the chosen device when it can still be chosen.
  const int screen = virtualScreenForRendererID(currentRendererID());
  // The screen is -1 when the renderer has no context, and then no device index matches.
  for (const GPUDeviceInfo& device : devices_)
    if (device.index == screen) glplatform::preferDevice(device);
  sharedContext_ = GLContext::create("shared");
  if (!sharedContext_) {
    logLine("Couldn't create OpenGL Context!");
    initialised_.store(false);
    return;
  }
  sharedContext_->makeCurrent();
  // A swap interval of 0 stops buffer swaps on this context from waiting for the display refresh.
  sharedContext_->setSwapInterval(0);
  // The shared context stays current on this (the main) thread.
  initialised_.store(true);
}

SharedOpenGL::~SharedOpenGL() = default;

std::vector<RendererInfo> SharedOpenGL::createRendererInfo(const std::vector<GPUDeviceInfo>& devices) {
  std::vector<RendererInfo> table;
  table.reserve(devices.size());
  for (const GPUDeviceInfo& device : devices) {
    RendererInfo info;
    // The ID comes from the device's stableKey, not from its position in the list.
    info.rendererID = rendererIDForKey(device.stableKey);
    info.removable = device.removable;
    info.accelerated = !device.software;
    info.videoMemoryMB = device.videoMemoryMB;
    // An unreachable device stays in the table without a screen, name or vendor, so
    // rendererAvailable still finds its ID.
    if (device.reachable) {
      info.virtualScreen = device.index;
      // A missing or empty GL text becomes "unsupported device".
      info.name = device.renderer && !device.renderer->empty() ? *device.renderer : kUnsupportedDeviceText;
      info.vendor = device.vendor && !device.vendor->empty() ? *device.vendor : kUnsupportedDeviceText;
    }
    table.push_back(std::move(info));
  }
  return table;
}

std::optional<RendererInfo> SharedOpenGL::chooseDefaultRenderer(const std::vector<RendererInfo>& table) {
  const RendererInfo* removable = nullptr;
  const RendererInfo* other = nullptr;
  const RendererInfo* intel = nullptr;
  const RendererInfo* software = nullptr;
  // Keeps the first renderer of each category. For example, the order {software, built-in Intel,
  // removable Intel} yields removable = the removable Intel one, intel = the built-in one, and
  // software = the first entry.
  for (const RendererInfo& info : table) {
    // The software renderer renders everywhere but is the last resort.
    if (!info.accelerated) {
      if (!software) software = &info;
      continue;
    }
    const bool isIntel = containsIntel(info.vendor);
    if (info.removable && !removable) removable = &info;
    // A removable Intel renderer counts only as removable, never as the Intel fallback.
    if (info.removable && isIntel) continue;
    if (isIntel) {
      if (!intel) intel = &info;
    } else if (!other) {
      other = &info;
    }
  }
  // The priority order is removable, then another accelerated renderer, then Intel, then software;
  // the first category that is set wins.
  for (const RendererInfo* pick : {removable, other, intel, software})
    if (pick) return *pick;
  return std::nullopt;
}

std::optional<RendererInfo> SharedOpenGL::rendererToUse(const std::vector<RendererInfo>& table,
                                                       const Settings& settings) {
  // A saved 0 or an ID not in the table falls through to the default rule.
  if (std::optional<int64_t> saved = settings.getInt(kRendererIDSettingsKey); saved && *saved != 0)
    for (const RendererInfo& info : table)
      if (info.rendererID == *saved) return info;
  return chooseDefaultRenderer(table);
}

std::optional<RendererInfo> SharedOpenGL::rendererForID(int32_t rendererID) const {
  std::lock_guard lock(renderersMutex_);
  for (const RendererInfo& info : renderers_)
    if (info.rendererID == rendererID) return info;
  return std::nullopt;
}

std::optional<RendererInfo> SharedOpenGL::rendererForVirtualScreen(int virtualScreen) const {
  std::lock_guard lock(renderersMutex_);
  for (const RendererInfo& info : renderers_)
    if (info.virtualScreen == virtualScreen) return info;
  return std::nullopt;
}

std::optional<std::string> SharedOpenGL::rendererNameForID(int32_t rendererID) const {
  std::optional<RendererInfo> info = rendererForID(rendererID);
  return info ? info->name : std::nullopt;
}

int SharedOpenGL::virtualScreenForRendererID(int32_t rendererID) const {
  std::optional<RendererInfo> info = rendererForID(rendererID);
  // Gives -1 for an unknown ID and for a renderer without a virtual screen.
  return info && info->virtualScreen ? *info->virtualScreen : -1;
}

std::optional<RendererInfo> SharedOpenGL::chooseDefaultRenderer() const {
  return chooseDefaultRenderer(renderers());
}

bool SharedOpenGL::rendererAvailable(int32_t rendererID) const {
  return rendererForID(rendererID).has_value();
}

bool SharedOpenGL::saveRendererSettings() {
  return settings_.setInt(kRendererIDSettingsKey, currentRendererID());
}

bool SharedOpenGL::loadRendererSettings() {
  std::optional<int64_t> saved = settings_.getInt(kRendererIDSettingsKey);
  // Values outside the int32 range are rejected instead of being truncated by the cast below.
  if (!saved || *saved == 0 || *saved < INT32_MIN || *saved > INT32_MAX) return false;
  currentRendererID_.store(static_cast<int32_t>(*saved));
  return true;
}

std::vector<RendererInfo> SharedOpenGL::renderers() const {
  std::lock_guard lock(renderersMutex_);
  return renderers_;
}

void SharedOpenGL::setRenderers(std::vector<RendererInfo> renderers) {
  std::lock_guard lock(renderersMutex_);
  renderers_ = std::move(renderers);
}

}  // namespace tolvane
