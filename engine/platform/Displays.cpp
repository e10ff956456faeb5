/*
 * Lists SDL's displays, then, on the x11 driver only, opens a separate X connection to read the
 * lit XRandR outputs and their EDID blocks. Outputs are matched to displays by the top-left corner
 * of the desktop area each covers, which fills in vendor, model and product name. When every
 * display finds an output, the XRandR ids replace the positional numbers. parseEdid decodes only
 * the base block's id fields and its first monitor name descriptor.
 */
#include "engine/platform/Displays.h"

#include <SDL.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstring>

#include "engine/platform/Log.h"

namespace tolvane {

std::optional<EdidInfo> parseEdid(const std::vector<uint8_t>& bytes) {
  static constexpr uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  if (bytes.size() < 128 || std::memcmp(bytes.data(), kHeader, sizeof kHeader) != 0) return std::nullopt;
  EdidInfo info;
  // Example: bytes 0x4C 0x2D give 0x4C2D.
  info.vendor = (static_cast<uint32_t>(bytes[8]) << 8) | bytes[9];
  // Example: bytes 0x34 0x12 give 0x1234.
  info.model = static_cast<uint32_t>(bytes[10]) | (static_cast<uint32_t>(bytes[11]) << 8);
  // Four 18-byte descriptors from byte 54; a display descriptor starts 00 00 00 <tag>.
  for (size_t offset = 54; offset + 18 <= 126; offset += 18) {
    // Offsets 54, 72, 90 and 108; the last ends at byte 126, before the extension count and
    // checksum.
    const uint8_t* d = bytes.data() + offset;
    // Only tag 0xFC descriptors are read; timing descriptors have nonzero first bytes and are
    // skipped too.
    if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 0xFC) continue;
    std::string name;
    // At most 13 name bytes (5 through 17), ending early at a newline.
    for (size_t i = 5; i < 18 && d[i] != '\n'; ++i) name.push_back(static_cast<char>(d[i]));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
    // The first name descriptor wins.
    info.productName = name;
    break;
  }
  // A valid header without a name descriptor still yields vendor and model.
  return info;
}

namespace {

// One XRandR output that drives a CRTC: its id, the CRTC's position and its EDID.
struct XOutput {
  uint32_t id = 0;
  int x = 0;
  int y = 0;
  std::optional<EdidInfo> edid;
};

// Xlib counts the length in 32-bit units, so 256 asks for up to 1024 bytes; anything but format 8
// gives an empty vector, which parseEdid rejects.
std::vector<uint8_t> readEdid(Display* display, RROutput output, Atom edidAtom) {
  unsigned char* data = nullptr;
  int format = 0;
  unsigned long items = 0;
  unsigned long remaining = 0;
  Atom type = None;
  std::vector<uint8_t> bytes;
  if (XRRGetOutputProperty(display, output, edidAtom, 0, 256, False, False, AnyPropertyType, &type, &format, &items,
                           &remaining, &data) == Success &&
      data != nullptr && format == 8) {
    bytes.assign(data, data + items);
  }
  // Freed even when the format check failed.
  if (data != nullptr) XFree(data);
  return bytes;
}

// The active outputs of the X server SDL draws on; empty on any other video driver or when the
// server lacks XRandR.
std::vector<XOutput> xrandrOutputs() {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (driver == nullptr || std::strcmp(driver, "x11") != 0) return {};
  // A connection of its own to the default display, closed before returning.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return {};
  std::vector<XOutput> outputs;
  int eventBase = 0;
  int errorBase = 0;
  if (XRRQueryExtension(display, &eventBase, &errorBase)) {
    Window root = DefaultRootWindow(display);
    if (XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root)) {
      // With only_if_exists True the atom is None when the server never defined it; then no EDID
      // is read.
      Atom edidAtom = XInternAtom(display, RR_PROPERTY_RANDR_EDID, True);
      for (int i = 0; i < resources->noutput; ++i) {
        XRROutputInfo* info = XRRGetOutputInfo(display, resources, resources->outputs[i]);
        if (info == nullptr) continue;
        // Only connected outputs driving a CRTC, that is lit outputs, have a position.
        if (info->connection == RR_Connected && info->crtc != 0) {
          if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, info->crtc)) {
            XOutput out;
            out.id = static_cast<uint32_t>(resources->outputs[i]);
            out.x = crtc->x;
            out.y = crtc->y;
            // A missing or malformed EDID leaves edid empty.
            if (edidAtom != None) out.edid = parseEdid(readEdid(display, resources->outputs[i], edidAtom));
            outputs.push_back(std::move(out));
            XRRFreeCrtcInfo(crtc);
          }
        }
        XRRFreeOutputInfo(info);
      }
      XRRFreeScreenResources(resources);
    }
  }
  XCloseDisplay(display);
  return outputs;
}

}  // namespace

std::vector<DisplayDescription> listDisplays() {
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return {};
  std::vector<DisplayDescription> displays;
  const int count = SDL_GetNumVideoDisplays();
  for (int i = 0; i < count; ++i) {
    DisplayDescription d;
    d.number = static_cast<uint32_t>(i + 1);
    SDL_Rect rect{};
    // A failed query leaves the default IntRect.
    if (SDL_GetDisplayBounds(i, &rect) == 0) d.bounds = IntRect{rect.x, rect.y, rect.w, rect.h};
    d.usableBounds = SDL_GetDisplayUsableBounds(i, &rect) == 0 ? IntRect{rect.x, rect.y, rect.w, rect.h} : d.bounds;
    SDL_DisplayMode mode{};
    // Falls back to the bounds' size when the mode cannot be read.
    d.pixelSize = SDL_GetCurrentDisplayMode(i, &mode) == 0 ? IntSize{mode.w, mode.h}
                                                           : IntSize{d.bounds.width, d.bounds.height};
    displays.push_back(d);
  }
  // XRandR outputs are matched to SDL's displays by their position on the desktop.
  std::vector<XOutput> outputs = xrandrOutputs();
  size_t matched = 0;
  std::vector<uint32_t> ids(displays.size(), 0);
  for (size_t i = 0; i < displays.size(); ++i) {
    for (const XOutput& out : outputs) {
      // The first output at the same corner wins, so of mirrored outputs sharing a position only
      // one is taken.
      if (out.x != displays[i].bounds.x || out.y != displays[i].bounds.y) continue;
      ids[i] = out.id;
      ++matched;
      if (out.edid) {
        displays[i].vendor = out.edid->vendor;
        displays[i].model = out.edid->model;
        displays[i].productName = out.edid->productName;
      }
      break;
    }
  }
  // All or nothing, so one list never mixes XRandR ids with positional numbers.
  if (matched == displays.size()) {
    for (size_t i = 0; i < displays.size(); ++i) displays[i].number = ids[i];
  }
  return displays;
}

}  // namespace tolvane
