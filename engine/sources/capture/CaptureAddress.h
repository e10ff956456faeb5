#pragma once
// The pure rules of the capture device source: its address ("CAMERA:///<name>;width=…;…"), the
// device list it reports, its status texts, the recording codecs and the mapping of a size preset
// onto the sizes a device offers. No threads, no GL, no devices.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

inline constexpr const char* kCaptureAddressPrefix = "CAMERA:///";

// `CaptureStatus`: the code sent with every status text.
enum class CaptureStatus : int32_t { kNotConnected = 0, kConnected = 1, kNoPermission = 2 };

// `RecorderCodec`: the recording codec number ("captureCodec").
enum class RecorderCodec : int32_t { kHap = 0, kProRes422 = 1, kH264 = 2 };

// What a capture address asks for.
struct CaptureAddress {
  std::string deviceName;   // percent-decoded; "none" means the first device of the list
  int32_t requestedWidth = -1;  // below 1: a preset (-3 low, -2 medium, else high)
  int32_t requestedHeight = 0;
  std::string deviceId;     // taken as it is
  std::string deviceModel;  // percent-decoded
  int32_t coreMLMode = 0;   // mask mode; 0 off
  friend bool operator==(const CaptureAddress&, const CaptureAddress&) = default;
};

// Reads the text after "CAMERA:///" (the prefix itself is skipped when present). Components are
// split at ';', settings at '=' (first part the name, last part the value); unknown names are
// ignored, a repeated setting takes its last value, integers are read leniently.
CaptureAddress parseCaptureAddress(std::string_view address);

// One device as the providers describe it.
struct CaptureDeviceInfo {
  std::string name;      // localised name
  std::string uniqueId;  // stable while plugged in
  std::string modelId;
  friend bool operator==(const CaptureDeviceInfo&, const CaptureDeviceInfo&) = default;
};

// The device list of `deviceList:`: "start", the missing device's entry while waiting for it, one
// entry per device ("<name>  <model>  id=<id>", name and model percent-encoded, "%23" in the name
// turned back into "#"), "No Camera Available" (encoded) when nothing else was listed, "end", and
// "select <n>": the index of the device in use among the entries (0 when none is in use, -1 when
// only "No Camera Available" is listed). inUse is the index into devices, or -1.
std::vector<std::string> formatDeviceList(const std::vector<CaptureDeviceInfo>& devices, int inUse,
                                          bool waitingForDevice, const std::string& missingName,
                                          const std::string& missingModel, const std::string& missingId);

// Which device a choice names, by precedence: the id (when given), then the name ("none": the
// first device), then the model (never "iOS Device"). -1 when none matches.
int findCaptureDevice(const std::vector<CaptureDeviceInfo>& devices, const std::string& name, const std::string& id,
                      const std::string& model);

// The status texts.
inline constexpr const char* kStatusNotInitialised = "Not yet initialised.";
inline constexpr const char* kStatusNoPermission = "No permission to access camera.";
inline constexpr const char* kStatusNoSession = "Could not setup capture session";
inline constexpr const char* kStatusConnectedFormat = "Succesfully connected to  %s";
inline constexpr const char* kStatusNotFound = "Could not find selected device";
inline constexpr const char* kStatusGoneFormat = "Selected Capture Device no longer available: %s";
inline constexpr const char* kLabelNotAvailableFormat = "Selected Capture Device not available: %s";

struct CaptureSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const CaptureSize&, const CaptureSize&) = default;
};

// The size a request selects on a device offering `offered` (any order; may be empty, when the
// device does not say). A width of 1 or more asks for that size as it is. Below 1 a preset
// chooses: high (-1, 0 and every other value) the largest offered size; medium (-2) the offered
// size nearest in area to 640 x 480; low (-3) the smallest. Without offered sizes the presets
// fall back to 1280 x 720, 640 x 480 and 320 x 240.
CaptureSize sizeForRequest(int32_t requestedWidth, int32_t requestedHeight, const std::vector<CaptureSize>& offered);

// The window title: "tVideoIn - <track> : <device> (<w> x <h>)" once the size is known, else
// "tVideoIn - <track>".
std::string previewWindowTitle(const std::string& trackName, const std::string& deviceName, int width, int height);

// The average bit rate of an H.264 recording: width x height x 50, computed in single precision
// and truncated to a 32-bit integer.
int32_t h264BitRate(int width, int height);

}  // namespace tolvane
