#pragma once
// Replies: every text the engine sends to the devices, one function per reply. The functions are
// pure (any thread) and build the exact bytes the devices expect: the word order, the number
// forms ("%.0f" sizes, "%.2f" progress), which words are percent-encoded and which go out as they
// are, and the blank some replies end with. The pipe adds the closing NUL; no function here adds
// it. engine/protocol/tests/golden/replies.txt holds the bytes of each reply for fixed arguments.
//
// A word passed "as it is" is sent unchanged: the caller has encoded it already, or the devices
// take it raw (names of the sharing servers and of displays).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::reply {

// ---- announcement and leaving ----

// "loaded": the engine is up (sent every second until the devices answer), or the answer to
// "/global checkconnection".
std::string loaded();
// "version <tag>", sent with every "loaded" of the start-up announcement; `tag` is the program's
// version as the devices know it ("v2.2").
std::string version(std::string_view tag);
// "kill": the engine is leaving.
std::string kill();

// ---- a track's source ("/source <device> …"); `device` is the device number, 1 to 64 ----

// The answer to a clip load: the load code, then whether the clip is Hap and has alpha (0 or 1).
std::string sourceLoadStatus(int32_t device, int32_t slotRef, int32_t status, bool hap, bool alpha);
// The answer to a RAM preload of a slot (`slot` counts from 1): the result code and the bytes held.
std::string sourceLoadRamStatus(int32_t device, int32_t slot, int32_t result, int64_t sizeBytes);
// Whether the warp markers of the playing clip are out of order (1) or fine (0).
std::string sourceWarpMarkerWarning(int32_t device, bool warning);

// What became of one effect of a chain, by its key (the device's word, as it is); `device` is -1
// for the master chain. `costMs` is the figure behind the code, in whole milliseconds (0 when the
// code has none).
enum class FxStatus : int32_t {
  kOn = 0,               // a shader effect passed its trial frame and is drawn
  kChecking = 1,         // a shader effect is drawn once on trial first; not drawn until then
  kSwitchedOffSlow = 2,  // its passes took longer than the per-frame bound for several frames in
                         // a row: off until the chain's structure changes; costMs: its last frame
  kRefusedStuck = 3,     // its trial frame did not finish by the deadline; costMs: the deadline
  kRefusedSlow = 4,      // its trial frame, scaled to the output's size, costs more than the
                         // bound; costMs: that estimate
  kRefusedBroken = 5,    // its trial failed (it does not build or its trial program failed)
};
std::string sourceFxStatus(int32_t device, std::string_view key, FxStatus status, int64_t costMs);

// The capture device's status: its code and its text, percent-encoded here.
std::string sourceCaptureStatus(int32_t device, int32_t status, std::string_view text);
// The size the capture device delivers.
std::string sourceCaptureDims(int32_t device, int32_t width, int32_t height);
// One line of the capture device list (formatDeviceList's lines, encoded already), as it is.
std::string sourceCaptureDevices(int32_t device, const std::string& line);
// The recording's state: 1 recording, 0 stopped with the file (encoded by the caller) or an
// "error …" text, as it is.
std::string sourceCaptureRecordStatus(int32_t device, int32_t status, const std::string& message);

// The lines of the capture device list (formatDeviceList makes the list; each line goes out in
// its own sourceCaptureDevices reply): "start", one entry per device, the entry when nothing is
// listed, "end", then the index of the device in use. An entry is "<name>  <model>  id=<id>":
// name and model percent-encoded ("#" kept readable in the name), the id as it is.
std::string captureDeviceEntry(std::string_view name, std::string_view model, std::string_view id);
std::string captureDeviceNone();
std::string captureDeviceSelect(int32_t index);

// The list of sharing servers a track may receive from: "start", the entries, "end", then the
// selected entry's index. The typed lines below build each; sourceSyphonServers sends any line.
std::string sourceSyphonServers(int32_t device, const std::string& line);
std::string sourceSyphonServersStart(int32_t device);
std::string sourceSyphonServersEnd(int32_t device);
// One server: application name, server name and id, each percent-encoded here, then 1 when the
// server is there or 0 for the chosen server that is gone (its name then ends "(not available)",
// which the caller adds).
std::string sourceSyphonServersEntry(int32_t device, std::string_view appName, std::string_view serverName,
                                     std::string_view id, bool available);
// The entry sent when there is no server at all.
std::string sourceSyphonServersNone(int32_t device);
std::string sourceSyphonServersSelect(int32_t device, size_t index);

// ---- the output window ("/output …", "rendersize …") ----

// A state report is framed by "/output state 1" and "/output state 0".
std::string outputStateBegin();
std::string outputStateEnd();
std::string outputTitle(bool visible);
std::string outputOnTop(bool onTop);
std::string outputStatus(bool visible);
// The window's position in points, as whole numbers.
std::string outputWindow(int32_t x, int32_t y);
// The window size and the render size, rounded ("%.0f").
std::string outputSize(double width, double height);
std::string outputRender(double width, double height);
// The render size follows the window.
std::string outputRenderLinked();
// The answer to a render size request: the size in use, rounded, without the "/output" address.
std::string renderSize(double width, double height);

// A display of the full-screen choice: its name and size in pixels.
struct OutputScreen {
  std::string name;
  int32_t width = 0;
  int32_t height = 0;
};
// The chosen full-screen preset (0: windowed) and one quoted description per display
// ("\"Primary Display - <name> (<w> x <h>)\""), blank-separated; displays past the fifth have no
// ordinal word.
std::string outputFullscreen(int64_t preset, const std::vector<OutputScreen>& screens);

// The master's sharing name (as it is, blanks included) for the preview, and the request to ask
// for it again once the sharing server went away.
std::string outputPreview(const std::string& name);
std::string outputPreviewRetry();
// The sharing name a slot resolved to (as it is) and its device number, -1 for the master.
std::string syphonName(const std::string& name, int32_t device);

// ---- the comp maker ("/comper <id> …") ----

// Why a comp job failed; each has its fixed text.
enum class ComperFailure {
  kBusy,              // another job is running
  kTranscodingFailed, // the transcoder gave no result
  kNotPlayable,       // a file of the job does not play
  kPictureFiles,      // the sequence holds still pictures
  kCodecMix,          // the sequence mixes Hap and other codecs
};
std::string comperFailed(int32_t id, ComperFailure why);
std::string comperRetry(int32_t id);
// The job is done; `result` is the written file's path, as it is. ("succes" is the devices' word.)
std::string comperSuccess(int32_t id, const std::string& result);
// How far the job is, 0 to 1, with two decimals.
std::string comperProgress(int32_t id, double progress);

}  // namespace tolvane::reply
