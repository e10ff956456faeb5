/*
 * Lists the GPUs that EGL can reach and describes each one with facts from EGL, sysfs and a
 * short-lived GL context. enumerateGPUDevices runs the work on a new thread and joins it. For each
 * EGL device, enumerateOnThisThread reads the device's extensions and DRM node. readSysfs then
 * adds the PCI slot, removability and VRAM, fillKey picks a stable key, and probe opens a
 * surfaceless context to read the renderer, vendor and memory. Without device enumeration, the
 * default display stands in as the one device. rendererIDForKey turns a stable key into a positive
 * 31-bit number.
 */
#include "engine/platform/GPUDevices.h"

#include <epoxy/egl.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/platform/Log.h"

namespace tolvane {
namespace {

// EGL_EXT_device_drm_render_node (newer than epoxy's headers).
constexpr EGLint kEGLDrmRenderNodeFile = 0x3377;

constexpr GLenum kGLRenderer = 0x1F01;
constexpr GLenum kGLVendor = 0x1F00;
constexpr GLenum kGLExtensions = 0x1F03;
constexpr GLenum kGpuMemoryDedicatedVidmemNVX = 0x9047;  // GL_NVX_gpu_memory_info, in KiB

using GetStringFn = const unsigned char* (*)(unsigned int);
using GetIntegervFn = void (*)(unsigned int, int*);

// Accepts whole space-separated tokens only. In "EGL_EXT_device_drm_render_node
// EGL_EXT_device_drm", a search for EGL_EXT_device_drm rejects the first hit because '_' follows
// it, and accepts the second. A null list holds no extensions.
bool hasExtension(const char* list, const char* name) {
  if (list == nullptr) return false;
  const size_t n = std::strlen(name);
  for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += n) {
    bool startOk = p == list || p[-1] == ' ';
    bool endOk = p[n] == '\0' || p[n] == ' ';
    if (startOk && endOk) return true;
  }
  return false;
}

// Gives an empty string when the file is missing or unreadable; callers take that as "unknown".
std::string readFirstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

// Fills the sysfs facts (PCI slot, removable, VRAM) of a DRM node such as /dev/dri/renderD128.
void readSysfs(GPUDeviceInfo& info) {
  // Without a DRM node there is no sysfs entry to read, so the fields keep their defaults.
  if (info.drmNode.empty()) return;
  std::error_code ec;
  const std::filesystem::path deviceLink =
      std::filesystem::path("/sys/class/drm") / std::filesystem::path(info.drmNode).filename() /
      "device";
  // canonical resolves the "device" link to the real bus folder; its last component is the bus
  // address.
  std::filesystem::path device = std::filesystem::canonical(deviceLink, ec);
  if (ec) return;
  const std::string slot = device.filename().string();
  // A PCI address looks like 0000:01:00.0.
  if (slot.size() == 12 && slot[4] == ':' && slot[7] == ':' && slot[10] == '.') info.pciSlot = slot;
  info.removable = readFirstLine(device / "removable") == "removable";
  const std::string vram = readFirstLine(device / "mem_info_vram_total");
  // The sysfs value is in bytes; shifting right by 20 gives MiB, so 8589934592 becomes 8192,
  // capped at INT32_MAX. Text with no leading digits leaves videoMemoryMB as it was.
  if (!vram.empty()) {
    char* end = nullptr;
    unsigned long long bytes = std::strtoull(vram.c_str(), &end, 10);
    if (end != vram.c_str()) info.videoMemoryMB = static_cast<int32_t>(std::min<unsigned long long>(bytes >> 20, INT32_MAX));
  }
}

// Takes the first identity present: the PCI slot, then the DRM node, then the software flag, and
// finally the EGL index.
void fillKey(GPUDeviceInfo& info) {
  if (!info.pciSlot.empty())
    info.stableKey = "pci:" + info.pciSlot;
  else if (!info.drmNode.empty())
    info.stableKey = "drm:" + info.drmNode;
  else if (info.software)
    info.stableKey = "software";
  else
    info.stableKey = "egl-device-" + std::to_string(info.index);
}

// Makes a surfaceless compatibility context on the display, reads the GL texts and the memory
// size, and releases everything but the display (which EGL shares with SDL: never terminated).
void probe(EGLDisplay display, GPUDeviceInfo& info) {
  EGLint major = 0, minor = 0;
  // Each refused step returns with reachable still false, so the device is listed but marked
  // unreachable.
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) return;
  const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
  if (!hasExtension(extensions, "EGL_KHR_surfaceless_context")) return;
  if (!eglBindAPI(EGL_OPENGL_API)) return;

  // With a configless-context extension, EGL_NO_CONFIG_KHR is passed; otherwise the first
  // OpenGL-renderable config is chosen.
  EGLConfig config = EGL_NO_CONFIG_KHR;
  if (!hasExtension(extensions, "EGL_KHR_no_config_context") &&
      !hasExtension(extensions, "EGL_MESA_configless_context")) {
    const EGLint configAttribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    EGLint count = 0;
    if (!eglChooseConfig(display, configAttribs, &config, 1, &count) || count == 0) return;
  }
  const EGLint contextAttribs[] = {EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                   EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_NONE};
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttribs);
  if (context == EGL_NO_CONTEXT) return;
  if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
    auto getString = reinterpret_cast<GetStringFn>(eglGetProcAddress("glGetString"));
    auto getIntegerv = reinterpret_cast<GetIntegervFn>(eglGetProcAddress("glGetIntegerv"));
    // reachable becomes true only once a context is current and glGetString resolves.
    if (getString != nullptr) {
      info.reachable = true;
      const auto* renderer = reinterpret_cast<const char*>(getString(kGLRenderer));
      const auto* vendor = reinterpret_cast<const char*>(getString(kGLVendor));
      info.renderer = renderer ? std::string(renderer) : std::string();
      info.vendor = vendor ? std::string(vendor) : std::string();
      const auto* glExtensions = reinterpret_cast<const char*>(getString(kGLExtensions));
      // The NVX query runs only when sysfs gave no VRAM. Its value is in KiB, so 8388608 becomes
      // 8192 MiB.
      if (info.videoMemoryMB == 0 && getIntegerv != nullptr &&
          hasExtension(glExtensions, "GL_NVX_gpu_memory_info")) {
        int kib = 0;
        getIntegerv(kGpuMemoryDedicatedVidmemNVX, &kib);
        if (kib > 0) info.videoMemoryMB = kib / 1024;
      }
    }
    // Unbinds the context before destroying it, then drops this thread's EGL state. The display
    // stays initialised.
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  eglDestroyContext(display, context);
  eglReleaseThread();
}

std::vector<GPUDeviceInfo> enumerateOnThisThread() {
  std::vector<GPUDeviceInfo> devices;
  const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  const bool canEnumerate = hasExtension(clientExtensions, "EGL_EXT_device_enumeration") &&
                            hasExtension(clientExtensions, "EGL_EXT_platform_device");
  if (canEnumerate) {
    EGLint count = 0;
    // The first call asks only for the count and the second fills the handles. The count can come
    // back smaller, so the vector is resized to it, never below zero.
    if (eglQueryDevicesEXT(0, nullptr, &count) && count > 0) {
      std::vector<EGLDeviceEXT> handles(static_cast<size_t>(count));
      eglQueryDevicesEXT(count, handles.data(), &count);
      handles.resize(static_cast<size_t>(std::max<EGLint>(count, 0)));
      for (size_t i = 0; i < handles.size(); ++i) {
        GPUDeviceInfo info;
        info.index = static_cast<int>(i);
        const char* deviceExtensions = eglQueryDeviceStringEXT(handles[i], EGL_EXTENSIONS);
        info.software = hasExtension(deviceExtensions, "EGL_MESA_device_software");
        const char* node = nullptr;
        if (hasExtension(deviceExtensions, "EGL_EXT_device_drm_render_node"))
          node = eglQueryDeviceStringEXT(handles[i], kEGLDrmRenderNodeFile);
        if (node == nullptr && hasExtension(deviceExtensions, "EGL_EXT_device_drm"))
          node = eglQueryDeviceStringEXT(handles[i], EGL_DRM_DEVICE_FILE_EXT);
        if (node != nullptr) info.drmNode = node;
        readSysfs(info);
        fillKey(info);
        // probe runs after fillKey, so the stable key rests only on the EGL and sysfs facts.
        probe(eglGetPlatformDisplayEXT(EGL_PLATFORM_DEVICE_EXT, handles[i], nullptr), info);
        devices.push_back(std::move(info));
      }
      // Returns the list even when no device could be probed; the fallback below runs only when
      // enumeration is missing or lists no device.
      return devices;
    }
  }
  // No device enumeration: the default display stands for the one device there is.
  GPUDeviceInfo info;
  info.index = 0;
  info.stableKey = "default";
  // The fallback device is kept only if probe could make a GL context on it.
  probe(eglGetDisplay(EGL_DEFAULT_DISPLAY), info);
  if (info.reachable) {
    devices.push_back(std::move(info));
  } else {
    logLine("GPU: EGL lists no devices and the default display has no GL");
  }
  return devices;
}

}  // namespace

std::vector<GPUDeviceInfo> enumerateGPUDevices() {
  if (!epoxy_has_egl()) {
    logLine("GPU: EGL is not available; no GPU list");
    return {};
  }
  // A thread of its own, so no context current on the caller's thread is disturbed.
  std::vector<GPUDeviceInfo> devices;
  // Capturing devices by reference is valid because join() returns before devices is read or
  // returned.
  std::thread worker([&devices] { devices = enumerateOnThisThread(); });
  worker.join();
  return devices;
}

// An FNV-1a hash: each byte is XORed into the hash, which is then multiplied by the prime, in
// 32-bit unsigned arithmetic that wraps.
int32_t rendererIDForKey(const std::string& stableKey) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : stableKey) {
    hash ^= c;
    hash *= 16777619u;
  }
  // Masking to 31 bits keeps the value non-negative as an int32_t. A result of 0 becomes 1, so
  // every key maps to an ID of at least 1.
  hash &= 0x7FFFFFFFu;
  return hash == 0 ? 1 : static_cast<int32_t>(hash);
}

}  // namespace tolvane
