#pragma once
// Where the time of a clip start goes, from the message on the pipe to the picture leaving the
// engine: one log line per start of a clip slot, all times in ms relative to the start's time
// tag (negative: before it was due):
//   start trace /device1 slot 2: read -48.20 handled -48.10 first frame -31.50 (for -14.80)
//   due+ready 2.00 (for 18.70) shown 3.20 at refresh 18.70 published
// read: the pipe reader had the message; handled: its track handler took it; first frame: the
// first frame made after that (and the time that frame was rendered for); due+ready: the first
// frame for which the start was due and its first picture decoded, which shows it; shown: the
// display thread showed that frame, at the refresh with that output time (and published it on
// the master output when that is on).
//
// Each clip's start preparation (the start frame made ready between frames after a load or a new
// preload position, engine/scene/StartPreparation.h) gets a line of its own, with the time it
// took on the render queue:
//   start preparation <TextureSourceVT: 0x...>: uploads 2.10 ms, first draw 35.40 ms
// ("first draw" only for a kind of picture not drawn before).
//
// Switched on for the process by the environment variable TOLVANE_TRACE_START (any value but
// "0"), read once; off, every call returns at once. Threads: each note may come from any thread
// (the pipe reader, the handler queues, the render queue, the display thread); a short lock.

#include <cstdint>
#include <string_view>

namespace tolvane::starttrace {

bool enabled();
// Turns the trace on or off (tests, benchmarks); overrides the environment.
void setEnabled(bool on);

// The pipe reader has read a start message for the address ("/device%d").
void notePipeRead(std::string_view address);
// The track handler of the device took a start of the slot reference, due at dueNs.
void noteHandled(int32_t device, int32_t slotRef, uint64_t dueNs);
// The render queue made a frame for targetNs while the device's start was waiting: whether it
// was due for that frame and its first picture decoded (both: the frame shows it).
void noteFrame(int32_t device, uint64_t targetNs, bool due, bool ready);
// The render queue prepared a source's start frame: the uploads took uploadsMs, the off-screen
// first draw firstDrawMs (negative: none was needed).
void notePrepared(std::string_view source, double uploadsMs, double firstDrawMs);
// The display thread showed the frame rendered for renderTargetNs at the refresh whose output
// time is refreshNs (and sent it to the master output when published).
void noteShown(uint64_t renderTargetNs, uint64_t refreshNs, bool published);

}  // namespace tolvane::starttrace
