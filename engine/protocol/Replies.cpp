/*
 * Builds each reply text sent to the devices, one function per reply. All functions are pure and
 * format with stringFormat. Numbers go through fixed printf forms, free text goes through
 * percentEncodeFragment, and lines passed "as it is" are inserted through "%s" unchanged. The
 * Syphon server list shares one framing function, sourceSyphonServers, so its start, entry, none,
 * end and select lines all get the same prefix and trailing blank.
 */
#include "engine/protocol/Replies.h"

#include <array>
#include <cinttypes>

#include "engine/platform/Log.h"
#include "engine/protocol/MessageWords.h"

namespace tolvane::reply {

// The formats are the ones the devices have always been sent. Words that go out as they are pass
// through "%s" where they always did, so a NUL inside one ends it there (the pipe could not carry
// it anyway).

std::string loaded() { return "loaded"; }

std::string version(std::string_view tag) { return "version " + std::string(tag); }

std::string kill() { return "kill"; }

// ---- /source ----

std::string sourceLoadStatus(int32_t device, int32_t slotRef, int32_t status, bool hap, bool alpha) {
  // The two flags go out as 0 or 1, never as C++ booleans.
  return stringFormat("/source %d loadstatus %d %d %d %d", device, slotRef, status, hap ? 1 : 0, alpha ? 1 : 0);
}

std::string sourceLoadRamStatus(int32_t device, int32_t slot, int32_t result, int64_t sizeBytes) {
  // PRId64 is the portable printf form for the 64-bit byte count.
  return stringFormat("/source %d loadramstatus %d %d %" PRId64, device, slot, result, sizeBytes);
}

std::string sourceWarpMarkerWarning(int32_t device, bool warning) {
  return stringFormat("/source %d warpmarkerwarning %d", device, warning ? 1 : 0);
}

std::string sourceFxStatus(int32_t device, std::string_view key, FxStatus status, int64_t costMs) {
  // A string_view need not end in NUL, so the key is printed by length with "%.*s".
  return stringFormat("/source %d fxstatus %.*s %d %" PRId64, device, static_cast<int>(key.size()), key.data(),
                      static_cast<int32_t>(status), costMs);
}

std::string sourceCaptureStatus(int32_t device, int32_t status, std::string_view text) {
  // The status text may hold blanks, which would split it into several words, so it is encoded
  // here.
  return stringFormat("/source %d capturestatus %d %s", device, status, percentEncodeFragment(text).c_str());
}

std::string sourceCaptureDims(int32_t device, int32_t width, int32_t height) {
  return stringFormat("/source %d capturedims %d %d", device, width, height);
}

std::string sourceCaptureDevices(int32_t device, const std::string& line) {
  // The line is sent as it is, and the reply ends in a blank.
  return stringFormat("/source %d capturedevices %s ", device, line.c_str());
}

std::string sourceCaptureRecordStatus(int32_t device, int32_t status, const std::string& message) {
  return stringFormat("/source %d capturerecordstatus %d %s ", device, status, message.c_str());
}

std::string captureDeviceEntry(std::string_view name, std::string_view model, std::string_view id) {
  std::string encodedName = percentEncodeFragment(name);
  // Turns "%23" back into "#" after encoding, so "Cam #2" becomes "Cam%20#2". The search restarts
  // one byte after each replacement point.
  for (size_t at = encodedName.find("%23"); at != std::string::npos; at = encodedName.find("%23", at + 1))
    encodedName.replace(at, 3, "#");
  // Two blanks separate the three fields.
  return encodedName + "  " + percentEncodeFragment(model) + "  id=" + std::string(id);
}

std::string captureDeviceNone() { return percentEncodeFragment("No Camera Available"); }

std::string captureDeviceSelect(int32_t index) { return stringFormat("select %d", index); }

std::string sourceSyphonServers(int32_t device, const std::string& line) {
  return stringFormat("/source %d syphonservers %s ", device, line.c_str());
}

// Routed through sourceSyphonServers so the framing line has the same prefix and trailing blank as
// the entries.
std::string sourceSyphonServersStart(int32_t device) { return sourceSyphonServers(device, "start"); }

std::string sourceSyphonServersEnd(int32_t device) { return sourceSyphonServers(device, "end"); }

std::string sourceSyphonServersEntry(int32_t device, std::string_view appName, std::string_view serverName,
                                     std::string_view id, bool available) {
  // Each name and the id are encoded separately so each stays one word, followed by the 0 or 1
  // availability flag.
  return sourceSyphonServers(device, stringFormat("%s %s %s %d", percentEncodeFragment(appName).c_str(),
                                                  percentEncodeFragment(serverName).c_str(),
                                                  percentEncodeFragment(id).c_str(), available ? 1 : 0));
}

std::string sourceSyphonServersNone(int32_t device) {
  // Keeps the entry's word count: the encoded text, the id "noid" and availability 0.
  return sourceSyphonServers(device, percentEncodeFragment("No Syphon Server Available") + " noid 0");
}

std::string sourceSyphonServersSelect(int32_t device, size_t index) {
  // %zu is the printf form for size_t.
  return sourceSyphonServers(device, stringFormat("select %zu", index));
}

// ---- /output ----

std::string outputStateBegin() { return "/output state 1"; }

std::string outputStateEnd() { return "/output state 0"; }

std::string outputTitle(bool visible) { return stringFormat("/output title %d", visible ? 1 : 0); }

std::string outputOnTop(bool onTop) { return stringFormat("/output ontop %d", onTop ? 1 : 0); }

std::string outputStatus(bool visible) { return stringFormat("/output status %d", visible ? 1 : 0); }

std::string outputWindow(int32_t x, int32_t y) { return stringFormat("/output window %d %d", x, y); }

std::string outputSize(double width, double height) {
  // "%.0f" rounds to whole numbers: 1919.6 goes out as 1920.
  return stringFormat("/output size %.0f %.0f", width, height);
}

std::string outputRender(double width, double height) {
  return stringFormat("/output render %.0f %.0f", width, height);
}

std::string outputRenderLinked() { return "/output render linked"; }

std::string renderSize(double width, double height) { return stringFormat("rendersize %.0f %.0f", width, height); }

std::string outputFullscreen(int64_t preset, const std::vector<OutputScreen>& screens) {
  // The first five displays get an ordinal word.
  static constexpr std::array<const char*, 5> kOrdinals{"Primary", "Secondary", "Tertiary", "Quaternary", "Quinary"};
  std::string descriptions;
  for (size_t i = 0; i < screens.size(); ++i) {
    if (i > 0) descriptions += ' ';
    // A display past the fifth gets an empty ordinal, so its description starts with "\" Display -
    // ". The name is inserted raw between the quotes.
    descriptions += stringFormat("\"%s Display - %s (%d x %d)\"", i < kOrdinals.size() ? kOrdinals[i] : "",
                                 screens[i].name.c_str(), screens[i].width, screens[i].height);
  }
  // The int64 is cast to long long so "%lld" matches on every platform.
  return stringFormat("/output fullscreen %lld %s", static_cast<long long>(preset), descriptions.c_str());
}

// The name may hold blanks and is sent unencoded, followed by a trailing blank.
std::string outputPreview(const std::string& name) { return "/output preview " + name + " "; }

std::string outputPreviewRetry() { return "/output previewRetry"; }

std::string syphonName(const std::string& name, int32_t device) {
  // to_string prints -1 for the master as "-1".
  return "/syphon " + name + " " + std::to_string(device);
}

// ---- /comper ----

std::string comperFailed(int32_t id, ComperFailure why) {
  // The texts after "failed" are the devices' own, double blanks included.
  const char* text = "";
  // The switch has no default, so a value outside the enum keeps the empty text.
  switch (why) {
    case ComperFailure::kBusy: text = "already other comp process active"; break;
    case ComperFailure::kTranscodingFailed: text = "transcoding failed"; break;
    case ComperFailure::kNotPlayable: text = " file is not playable"; break;
    case ComperFailure::kPictureFiles: text = " sequence contains picture files"; break;
    case ComperFailure::kCodecMix:
      text = " sequence contains one or more files that are not HAP encoded (current limitation of the tComper)";
      break;
  }
  // With the leading blanks in some texts, "failed" is followed by two blanks, and the reply ends
  // in one.
  return stringFormat("/comper %d failed %s ", id, text);
}

std::string comperRetry(int32_t id) { return stringFormat("/comper %d retry ", id); }

std::string comperSuccess(int32_t id, const std::string& result) {
  // The path is inserted as it is through "%s", so a NUL inside it ends the reply there.
  return stringFormat("/comper %d succes %s ", id, result.c_str());
}

std::string comperProgress(int32_t id, double progress) {
  // Two decimals always: 0.5 goes out as "0.50".
  return stringFormat("/comper %d progress %.2f ", id, progress);
}

}  // namespace tolvane::reply
