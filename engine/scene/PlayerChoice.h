#pragma once
// The choice of player for a source address: which kind of texture source to make, with which
// load status, alpha flag and video track. No GL; re-entrant, any thread (the scene data calls
// it on the loader thread when a clip is loaded).
//
// Addresses: a plain file path, or "CAMERA:///<device>" (camera) or "SYPHON:///<server>" (frame
// sharing). An address with any other scheme ("http://...", "file://...") is not a file the
// engine may open: it counts as unreachable.
//
// A file path is checked and opened once (MediaFile, engine/platform/MediaFileCheck.h) and that
// descriptor is probed through FFmpeg (FFmpegFile.h: nothing else is opened, not even the path
// again), with bounded probing (a size, a duration and a wall-clock limit), never reading more
// than the container's headers and a few packets. The players then read the same descriptor
// (choosePlayer hands it out), so a path swapped for another file or a FIFO after the check
// changes nothing:
// - a path that is not a regular file (a FIFO, a device, a socket, a folder) is never opened for
//   reading: status 8 (nothing playable);
// - an image demuxer (FFmpeg opens a PNG as a one-frame video) makes a still image, unless the
//   picture is wider or higher than 16384 pixels (the size FFmpeg reads, or the one the file's
//   header declares where FFmpeg refuses to read it): status 10;
// - otherwise the first video stream with a known codec decides by its four-character code
//   (the codec table); status 0 with an audio stream, else 1;
// - no video: status 2 (a placeholder) with audio, else status 8 (nothing playable);
// - a file that is missing or cannot be opened for reading: status 11 (unreachable).
// Probing can still wait inside the file system (a stalled network mount): the engine probes on
// its loader (SourceLoader.h), never on the render queue or the Handler Queue.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/platform/MediaFileCheck.h"
#include "engine/render/TextureSource.h"

namespace tolvane {

// The player number that selects the class of a new source. Any number outside 1-8 (0 included)
// makes a placeholder and logs "Can't find player for %s".
enum class PlayerKind : int32_t {
  kNone = 0,
  kHap = 1,                // TextureSourceHAP, asynchronous
  kAVFNoAcceleration = 2,  // TextureSourceAVF without the PBO upload; no rule selects it
  kAVF = 3,                // TextureSourceAVF with the PBO upload
  kImage = 4,              // TextureSourceImage
  kPlaceholder = 5,        // TextureSourceDummy
  kVT = 6,                 // TextureSourceVT with the PBO upload
  kCaptureDevice = 7,      // camera (a placeholder until camera input exists)
  kSyphonInput = 8,        // frame-sharing input
};

// What probing recommends ("kPlayerConfigDictRecommendedPlayerKey" and
// "kPlayerConfigDictCodecSupportsAlpha").
struct PlayerConfiguration {
  PlayerKind recommendedPlayer = PlayerKind::kNone;
  bool codecSupportsAlpha = false;
};

// The whole decision for one address.
struct PlayerChoice {
  PlayerKind kind = PlayerKind::kNone;
  LoadStatus status = LoadStatus::kNotSet;
  bool codecSupportsAlpha = false;
  int32_t videoTrackIndex = -1;  // among the file's video streams; -1: none
};

// One row of the codec table: a video format's four-character code, the player it gets and
// whether it sets the alpha flag.
struct CodecRule {
  FourCC code;
  PlayerKind kind;
  bool setsAlpha;
};

inline constexpr const char* kCameraAddressPrefix = "CAMERA:///";
inline constexpr const char* kSyphonAddressPrefix = "SYPHON:///";
// Images wider or higher than this get status kImageTooLarge.
inline constexpr int64_t kMaxImageSide = 16384;

// The codec table's answer for a code; codes not in the table give the general movie player
// without alpha.
CodecRule codecRuleFor(FourCC code);

// Probes an opened file: fills status and configuration and returns the video track index (-1
// for none).
int32_t findFirstValidVideoTrack(const std::shared_ptr<const MediaFile>& file, LoadStatus& status,
                                 PlayerConfiguration& configuration);
// The same for a path: checked and opened first (the statuses above for what is no file to read).
int32_t findFirstValidVideoTrack(const std::filesystem::path& file, LoadStatus& status,
                                 PlayerConfiguration& configuration);

// The decision for an address (see above). For a file path that was opened, `opened` (when
// given) receives the file that was checked and probed, else null: whoever makes the player hands
// it that file.
PlayerChoice choosePlayer(const std::string& address, std::shared_ptr<const MediaFile>* opened = nullptr);
// The decision for a file already checked and opened.
PlayerChoice choosePlayer(const std::shared_ptr<const MediaFile>& file);

}  // namespace tolvane
