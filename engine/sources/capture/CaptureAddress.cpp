/*
 * Parses capture addresses, builds the device-list reply, chooses a device and a capture size, and
 * formats the preview title and the H.264 bit rate, each working only on its arguments. split and
 * area are shared helpers. Parsing splits twice, first at ';' and then at '=', and the size choice
 * compares areas in 64 bits.
 */
#include "engine/sources/capture/CaptureAddress.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "engine/platform/Log.h"
#include "engine/protocol/MessageWords.h"
#include "engine/protocol/Replies.h"

namespace tolvane {
namespace {

// Empty parts are kept: "a;;b" gives "a", "" and "b", and an empty text gives one empty part, so
// front() and back() always have an element.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

int64_t area(const CaptureSize& s) { return int64_t{s.width} * s.height; }

}  // namespace

CaptureAddress parseCaptureAddress(std::string_view address) {
  if (address.starts_with(kCaptureAddressPrefix)) address.remove_prefix(std::string_view(kCaptureAddressPrefix).size());
  CaptureAddress result;
  std::vector<std::string_view> components = split(address, ';');
  result.deviceName = percentDecode(components.front());
  for (size_t i = 1; i < components.size(); ++i) {
    std::vector<std::string_view> setting = split(components[i], '=');
    std::string_view name = setting.front();
    // Without '=' the name is also the value; with several '=' only the last part is taken, so
    // "width=1=640" passes "640" to readInt.
    std::string_view value = setting.back();
    if (name == "width") result.requestedWidth = readInt(value);
    else if (name == "height") result.requestedHeight = readInt(value);
    else if (name == "id") result.deviceId = std::string(value);
    else if (name == "model") result.deviceModel = percentDecode(value);
    else if (name == "coreMLmode") result.coreMLMode = readInt(value);
  }
  return result;
}

std::vector<std::string> formatDeviceList(const std::vector<CaptureDeviceInfo>& devices, int inUse,
                                          bool waitingForDevice, const std::string& missingName,
                                          const std::string& missingModel, const std::string& missingId) {
  std::vector<std::string> list{"start"};
  int offset = 0;
  // The missing device takes entry 0, which moves each device's selection index up by one.
  if (waitingForDevice) {
    list.push_back(reply::captureDeviceEntry(missingName + "  (not available)", missingModel, missingId));
    offset = 1;
  }
  for (const CaptureDeviceInfo& device : devices)
    list.push_back(reply::captureDeviceEntry(device.name, device.modelId, device.uniqueId));
  // The list is only "start" when nothing is awaited and there are no devices; a waiting list with
  // no devices selects 0, the missing entry.
  const bool nothingListed = list.size() == 1;
  if (nothingListed) list.push_back(reply::captureDeviceNone());
  list.push_back("end");
  // For example, while waiting, an inUse of 2 gives select 3, and an inUse of -1 or one past the
  // list leaves 0.
  int select = 0;
  if (nothingListed) select = -1;
  else if (inUse >= 0 && inUse < static_cast<int>(devices.size())) select = inUse + offset;
  list.push_back(reply::captureDeviceSelect(select));
  return list;
}

int findCaptureDevice(const std::vector<CaptureDeviceInfo>& devices, const std::string& name, const std::string& id,
                      const std::string& model) {
  auto indexOf = [&](auto&& matches) {
    auto it = std::find_if(devices.begin(), devices.end(), matches);
    return it == devices.end() ? -1 : static_cast<int>(it - devices.begin());
  };
  if (!id.empty()) {
    int found = indexOf([&](const CaptureDeviceInfo& d) { return d.uniqueId == id; });
    if (found >= 0) return found;
  }
  if (!name.empty()) {
    // "none" picks index 0 of any non-empty list.
    int found = name == "none" ? (devices.empty() ? -1 : 0)
                               : indexOf([&](const CaptureDeviceInfo& d) { return d.name == name; });
    if (found >= 0) return found;
  }
  if (!model.empty() && model != "iOS Device")
    return indexOf([&](const CaptureDeviceInfo& d) { return d.modelId == model; });
  return -1;
}

CaptureSize sizeForRequest(int32_t requestedWidth, int32_t requestedHeight, const std::vector<CaptureSize>& offered) {
  // An explicit width returns the height as given, even when it is 0 or negative.
  if (requestedWidth >= 1) return {requestedWidth, requestedHeight};
  enum { kLow, kMedium, kHigh } preset = requestedWidth == -3 ? kLow : requestedWidth == -2 ? kMedium : kHigh;
  if (offered.empty()) {
    static constexpr CaptureSize kFallback[] = {{320, 240}, {640, 480}, {1280, 720}};
    return kFallback[preset];
  }
  switch (preset) {
    case kLow:
      // On equal areas, min_element and max_element return the first such size in offered order.
      return *std::min_element(offered.begin(), offered.end(),
                               [](const CaptureSize& a, const CaptureSize& b) { return area(a) < area(b); });
    case kHigh:
      return *std::max_element(offered.begin(), offered.end(),
                               [](const CaptureSize& a, const CaptureSize& b) { return area(a) < area(b); });
    case kMedium:
      break;
  }
  constexpr int64_t kMediumArea = 640 * 480;
  // Ties in distance go to the larger size: 640 x 360 and 800 x 480 are both 76,800 from 307,200,
  // and 800 x 480 wins.
  return *std::min_element(offered.begin(), offered.end(), [](const CaptureSize& a, const CaptureSize& b) {
    int64_t da = std::llabs(area(a) - kMediumArea), db = std::llabs(area(b) - kMediumArea);
    return da < db || (da == db && area(a) > area(b));
  });
}

std::string previewWindowTitle(const std::string& trackName, const std::string& deviceName, int width, int height) {
  // A width of 0 means the size is not known yet.
  if (width != 0)
    return stringFormat("tVideoIn - %s : %s (%u x %u)", trackName.c_str(), deviceName.c_str(),
                        static_cast<unsigned>(width), static_cast<unsigned>(height));
  return stringFormat("tVideoIn - %s", trackName.c_str());
}

int32_t h264BitRate(int width, int height) {
  float rate = static_cast<float>(width) * static_cast<float>(height) * 50.0f;
  // Rates at or above 2^31 saturate: 1920 x 1080 gives 103,680,000, but 8192 x 8192 gives
  // 3,355,443,200 and returns the int32_t maximum.
  if (!(rate < 2147483648.0f)) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(rate);
}

}  // namespace tolvane
