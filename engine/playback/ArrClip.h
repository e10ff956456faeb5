#pragma once
// The records of a track's arrangement. An `ArrClip` is one clip of Live's arrangement, made from
// the words of an "arr" clip message; an `ArrPreloadEvent` asks the per-frame operation to pin a
// shared video slot's start frames shortly before a clip that starts elsewhere in the file.
// Both are small values: the message side builds them, the render side copies them.
//
// Identity: every clip made from a message gets a new identity (`randomID`), unique for the
// life of the process; a copy keeps its clip's identity. Two clips with the same identity are the
// same clip. Making clips is thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/protocol/MessageWords.h"

namespace tolvane {

class Video;

class ArrClip {
 public:
  // Reads an "arr" clip message (`initWithMessage:`): words 2–9 the times, loop and markers,
  // 10 the file path (percent-encoded), 11 muted, 12 warping, 13 the warp-marker text
  // (percent-encoded, only with 14 or more words). Missing words read as empty (0).
  explicit ArrClip(const Words& words);
  // A copy (`copyWithZone:`) is read again from data_message and keeps randomID and video;
  // preloadPosition is not carried over (0.0 until the handler sets it).
  ArrClip(const ArrClip& other);
  ArrClip& operator=(const ArrClip& other);
  ArrClip(ArrClip&&) noexcept = default;
  ArrClip& operator=(ArrClip&&) noexcept = default;

  bool isSameClip(const ArrClip& other) const { return randomID == other.randomID; }

  double start_time = 0.0;    // song position (beats) where the clip starts
  double end_time = 0.0;      // song position (beats) where it ends
  bool looping = false;
  double loop_start = 0.0;    // beats for a warped clip
  double loop_end = 0.0;
  double length = 0.0;
  double start_marker = 0.0;  // beats for a warped clip, seconds otherwise
  double end_marker = 0.0;
  double preloadPosition = 0.0;  // the clip's start in the file, ms; set by the handler
  std::string file_path;
  bool muted = false;
  bool warping = false;
  std::optional<std::string> warp_markers;
  int64_t randomID = 0;       // the clip's identity (a process-wide counter, never repeated)
  std::shared_ptr<Video> video;  // the video slot that plays the clip; set by the handler
  Words data_message;         // the message the clip was made from

 private:
  void readMessage();
};

class ArrPreloadEvent {
 public:
  // `initWithStartPosition:PreloadPosition:Video:`: start beats, preload ms, the shared video.
  ArrPreloadEvent(double startMarker, double preloadPositionMs, std::shared_ptr<Video> video)
      : start_marker(startMarker), preloadPosition(preloadPositionMs), video(std::move(video)) {}

  double start_marker = 0.0;     // song position (beats) at which the clip starts
  double preloadPosition = 0.0;  // ms in the file where the clip starts
  std::shared_ptr<Video> video;
};

}  // namespace tolvane
