#pragma once
// What the comp maker needs to know about a movie file before it hands it over: its first video
// track (Hap or not, its size and Hap variant), whether it has audio and whether it can be played.
// Opens the file (file protocol only) and reads its stream info: call off the Handler Queue.

#include <cstdint>
#include <string>

namespace tolvane {

struct MediaInfo {
  bool opened = false;     // FFmpeg could read the file
  bool hasVideo = false;   // the file has a video track (attached pictures excluded)
  bool videoIsHap = false; // ... and its first one is Hap-encoded
  uint32_t videoTag = 0;   // the first video track's codec tag ("Hap1", "Hap5", "HapY" ...)
  int width = 0, height = 0;
  bool hasAudio = false;
  bool playable = false;   // a track FFmpeg can decode (video or audio)
  double durationSec = 0;
};

MediaInfo probeMedia(const std::string& path);

// True when the path names an existing regular file (or a link to one).
bool isReachableFile(const std::string& path);

}  // namespace tolvane
