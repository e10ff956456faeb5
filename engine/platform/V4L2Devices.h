#pragma once
// The video capture devices of the machine, read from the V4L2 device nodes (/dev/video*).
//
// Threads: any; the function holds no state. Each call opens every node briefly (non-blocking).

#include <string>
#include <vector>

namespace tolvane {

struct V4L2Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const V4L2Size&, const V4L2Size&) = default;
};

struct V4L2Device {
  std::string path;     // "/dev/video0"
  std::string card;     // the device's name ("HD Webcam C270")
  std::string busInfo;  // where it is plugged in ("usb-0000:00:14.0-1"): stable while it stays plugged
  std::string driver;   // the kernel driver ("uvcvideo")
  std::vector<V4L2Size> sizes;  // the discrete frame sizes it offers, in any of its formats, largest first
};

// The nodes that capture video (metadata and output nodes are left out), in node-number order.
std::vector<V4L2Device> listV4L2Devices();

}  // namespace tolvane
