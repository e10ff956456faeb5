#include "engine/playback/ArrClip.h"

#include <atomic>

#include "engine/playback/Video.h"
#include "engine/protocol/FieldValues.h"

namespace tolvane {
namespace {

// Identities count up from 1 for the life of the process: two clips made separately never share
// one (a random draw could repeat and make two clips look like one).
std::atomic<int64_t> nextClipID{1};

}  // namespace

ArrClip::ArrClip(const Words& words) : randomID(nextClipID.fetch_add(1)), data_message(words) { readMessage(); }

ArrClip::ArrClip(const ArrClip& other)
    : randomID(other.randomID), video(other.video), data_message(other.data_message) {
  readMessage();
}

ArrClip& ArrClip::operator=(const ArrClip& other) {
  if (this == &other) return *this;
  data_message = other.data_message;
  randomID = other.randomID;
  video = other.video;
  preloadPosition = 0.0;
  readMessage();
  return *this;
}

void ArrClip::readMessage() {
  // Every number is a place or a length on the timeline (beats or seconds).
  const Words& w = data_message;
  auto timeline = [&w](size_t i) { return readDoubleIn(wordAt(w, i), fieldrange::kTimeline); };
  start_time = timeline(2);
  end_time = timeline(3);
  looping = readFlag(wordAt(w, 4));
  loop_start = timeline(5);
  loop_end = timeline(6);
  length = timeline(7);
  start_marker = timeline(8);
  end_marker = timeline(9);
  file_path = percentDecode(wordAt(w, 10));
  muted = readFlag(wordAt(w, 11));
  warping = readFlag(wordAt(w, 12));
  if (w.size() >= 14) {
    warp_markers = percentDecode(w[13]);
  } else {
    warp_markers.reset();
  }
}

}  // namespace tolvane
