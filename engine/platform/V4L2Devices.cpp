/*
 * Lists the machine's video capture nodes by querying each /dev/video<N> node through V4L2 ioctls.
 * The node names are collected and sorted first. Each node is then opened, kept only if its own
 * capabilities include capture, and described from VIDIOC_QUERYCAP plus frameSizes on the same
 * descriptor, which closes when that iteration ends.
 */
#include "engine/platform/V4L2Devices.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/platform/UniqueFd.h"

namespace tolvane {
namespace {

// Repeats the ioctl while a signal interrupts it; any other failure returns -1 with errno left as
// the kernel set it.
int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do r = ::ioctl(fd, request, arg);
  while (r < 0 && errno == EINTR);
  return r;
}

// V4L2's fixed-size text fields need not end in a NUL: strnlen stops at size, so a full field
// keeps all its bytes.
std::string fixedText(const unsigned char* text, size_t size) {
  return std::string(reinterpret_cast<const char*>(text), strnlen(reinterpret_cast<const char*>(text), size));
}

std::vector<V4L2Size> frameSizes(int fd) {
  std::vector<V4L2Size> sizes;
  v4l2_fmtdesc format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Counts indexes up from 0 until the driver refuses, with a cap of 64 formats.
  for (format.index = 0; format.index < 64 && xioctl(fd, VIDIOC_ENUM_FMT, &format) == 0; ++format.index) {
    v4l2_frmsizeenum size{};
    size.pixel_format = format.pixelformat;
    for (size.index = 0; size.index < 256 && xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        sizes.push_back({static_cast<int>(size.discrete.width), static_cast<int>(size.discrete.height)});
      } else {
        // Stepwise or continuous ranges: the two ends stand for the range.
        sizes.push_back({static_cast<int>(size.stepwise.max_width), static_cast<int>(size.stepwise.max_height)});
        sizes.push_back({static_cast<int>(size.stepwise.min_width), static_cast<int>(size.stepwise.min_height)});
        break;
      }
    }
  }
  // Largest area first, wider first on equal area (1280×720 before 960×960, both 921,600). The
  // int64 products cannot overflow, and equal sizes end up adjacent, as the erase of repeats below
  // needs.
  std::sort(sizes.begin(), sizes.end(), [](const V4L2Size& a, const V4L2Size& b) {
    return int64_t{a.width} * a.height > int64_t{b.width} * b.height ||
           (int64_t{a.width} * a.height == int64_t{b.width} * b.height && a.width > b.width);
  });
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  return sizes;
}

// Skips the five letters of "video"; atoi reads the digits, so video10 sorts after video2, not
// before it as text would.
int nodeNumber(const std::string& name) { return std::atoi(name.c_str() + 5); }

}  // namespace

std::vector<V4L2Device> listV4L2Devices() {
  std::vector<std::string> nodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("video") && name.size() > 5 && std::isdigit(static_cast<unsigned char>(name[5])))
      nodes.push_back(name);
  }
  std::sort(nodes.begin(), nodes.end(), [](const std::string& a, const std::string& b) {
    return nodeNumber(a) < nodeNumber(b);
  });
  std::vector<V4L2Device> devices;
  for (const std::string& name : nodes) {
    std::string path = "/dev/" + name;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    v4l2_capability caps{};
    if (xioctl(fd.get(), VIDIOC_QUERYCAP, &caps) != 0) continue;
    // With V4L2_CAP_DEVICE_CAPS set, device_caps describes this node alone; capabilities covers
    // the whole device.
    uint32_t deviceCaps = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
    if (!(deviceCaps & V4L2_CAP_VIDEO_CAPTURE)) continue;
    V4L2Device device;
    device.path = path;
    device.card = fixedText(caps.card, sizeof caps.card);
    device.busInfo = fixedText(caps.bus_info, sizeof caps.bus_info);
    device.driver = fixedText(caps.driver, sizeof caps.driver);
    device.sizes = frameSizes(fd.get());
    devices.push_back(std::move(device));
  }
  return devices;
}

}  // namespace tolvane
