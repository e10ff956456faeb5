#pragma once
// The machine's displays as SDL sees them, with the monitor's vendor, model and product name read
// from its EDID through XRandR where the X server has them (not on the offscreen driver, nor on
// Xvfb, whose screens have no EDID).
//
// Threads: listDisplays() on the main thread (SDL video's thread). parseEdid() is pure.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/OutputWindow.h"

namespace tolvane {

// What an EDID block says about its monitor.
struct EdidInfo {
  // The three-letter manufacturer id as packed in bytes 8 and 9 (big-endian).
  uint32_t vendor = 0;
  // The product code of bytes 10 and 11 (little-endian).
  uint32_t model = 0;
  // The monitor name descriptor (tag 0xFC), without its trailing newline and blanks; empty when
  // the block has none.
  std::string productName;
};

// Reads the base block of an EDID; nothing when it is shorter than 128 bytes or its header is not
// 00 FF FF FF FF FF FF 00.
std::optional<EdidInfo> parseEdid(const std::vector<uint8_t>& bytes);

// Vendor and model when the monitor does not say (no EDID).
inline constexpr uint32_t kUnknownDisplayVendor = 0xFFFFFFFF;
inline constexpr uint32_t kUnknownDisplayModel = 0xFFFFFFFF;

struct DisplayDescription {
  // A number that stays with the display while it is connected: the XRandR output id where every
  // display was matched to an output, else the display's position in SDL's list + 1.
  uint32_t number = 0;
  IntRect bounds;
  IntRect usableBounds;  // without panels and docks
  // The mode's size in pixels.
  IntSize pixelSize;
  uint32_t vendor = kUnknownDisplayVendor;
  uint32_t model = kUnknownDisplayModel;
  std::string productName;
};

// The displays in SDL's order (the first is the primary display). Empty when SDL video has not
// started.
std::vector<DisplayDescription> listDisplays();

}  // namespace tolvane
