#pragma once
// The machine's GPU devices, from EGL device enumeration (EGL_EXT_device_enumeration) with a
// probe context on each device for its GL_RENDERER and GL_VENDOR texts. Mesa's software
// renderer (llvmpipe) is a device like any other, so a machine without a GPU still lists one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

struct GPUDeviceInfo {
  // Position in EGL's device list; also the device's "virtual screen" number.
  int index = -1;
  // A text that names the device across runs: "pci:0000:01:00.0", "drm:/dev/dri/renderD128" or
  // "software"; the renderer ID is derived from it.
  std::string stableKey;
  bool software = false;   // the software renderer (EGL_MESA_device_software)
  bool removable = false;  // sysfs says the device is removable (an external GPU)
  int32_t videoMemoryMB = 0;  // 0 when the driver does not say
  std::string drmNode;        // "/dev/dri/renderD128", or empty
  std::string pciSlot;        // "0000:01:00.0", or empty
  // Set when a GL context could be made on the device; the strings are empty when GL gave none.
  bool reachable = false;
  std::optional<std::string> renderer;
  std::optional<std::string> vendor;
};

// Lists the devices in EGL's order, each probed with a short-lived surfaceless GL context on a
// helper thread (so no context of the caller's thread changes). When EGL cannot enumerate
// devices, the default EGL display is probed as device 0. Returns an empty list, with a log line,
// when EGL is not usable at all. Takes tens of milliseconds per device; call once at start-up.
std::vector<GPUDeviceInfo> enumerateGPUDevices();

// The renderer ID of a stable key: a positive 31-bit FNV-1a hash, never 0.
int32_t rendererIDForKey(const std::string& stableKey);

}  // namespace tolvane
