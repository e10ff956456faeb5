#pragma once
// What the track playback uses of the Scene and of the texture sources it makes: a video slot
// asks the Scene for the source of its clip's file, pins frames and asks for load-to-memory
// through the source, and gives the source back to the Scene when it is emptied.
//
// The Scene and the movie-source classes implement these two interfaces; tests fake them.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/platform/MediaTime.h"
#include "engine/protocol/TrackCodes.h"
#include "engine/render/TextureSourceKinds.h"

namespace tolvane {

class TextureSource;
class CaptureSourceControl;
class SyphonInputControl;

// What a video slot learns from its source's load-to-memory notice ("kTextureSourceLoadramNotification").
struct LoadramResult {
  bool success = false;    // the range was loaded (or given up)
  uint64_t sizeBytes = 0;  // the memory the loaded range holds; 0 unless loaded
};

// The texture source of one clip, seen from its video slot. Owned by the Scene; the slot holds
// it weakly. Every operation may be called from the Handler Queue; none may block for long.
class ClipSource {
 public:
  virtual ~ClipSource() = default;

  // What the Scene found when it made the source.
  virtual LoadStatus loadStatus() const = 0;
  // The picture carries an alpha channel.
  virtual bool codecSupportsAlpha() const = 0;
  // The kind of source.
  virtual TextureSourceSubType subType() const = 0;

  // Pins the frame(s) of a `CacheFrameType` at a media time ahead of playback. Queues the work
  // and returns at once; false when the request was refused.
  virtual bool cacheFrameType(CacheFrameType type, const MediaTime& time) = 0;
  // Asks to hold the range start…end in memory; two invalid times ask for an unload. Queues the
  // work and returns at once; false when refused (a fill is still running).
  virtual bool cacheTimeRangeStartingAt(const MediaTime& start, const MediaTime& end) = 0;

  // Registers an observer of this source's "kTextureSourceLoadramNotification" (only the ones
  // this source posts). The observer runs on the posting thread with the notice's result.
  // Returns a token for removeLoadramObserver.
  virtual int addLoadramObserver(std::function<void(const LoadramResult& result)> observer) = 0;
  // After it returns the observer of the token is not running and is never called again.
  virtual void removeLoadramObserver(int token) = 0;

  // Whether a frame drawn now would show the frame for the media time (decoded, and the source
  // ready to draw). When not, asks the source for it (queues the decoding, as a frame at that
  // time would). True also when the source will never hold one (a file it could not read) or
  // keeps no frames of its own (stills, live sources: the default). Render queue (a clip's start
  // asks it while it waits for its first picture); never waits.
  virtual bool prepareFrameForTime(const MediaTime&) { return true; }

  // The drawable the Scene renders for this clip (in the engine the same object as this one);
  // the track state records refer to it. May be empty in tests.
  virtual std::shared_ptr<TextureSource> textureSource() = 0;

  // The live sources' control interfaces; null for every other kind (the default).
  virtual CaptureSourceControl* captureControl() { return nullptr; }
  virtual SyphonInputControl* syphonInputControl() { return nullptr; }
};

// The Scene's front operations for texture sources. addTextureSourceWithURL and
// removeTextureSourceByRef run synchronously on the Scene's render queue and block the caller
// until they have run; never call them from the render queue. loadTextureSourceWithURL and
// loadTextureSourceForTrack never make their caller wait for a file.
class SceneSources {
 public:
  virtual ~SceneSources() = default;

  // Makes the source for an address (a file path, or a "CAMERA:///…" or "SYPHON:///…" address),
  // seeking to seekTo at start; the Scene chooses the player. Empty when no source could be made.
  virtual std::shared_ptr<ClipSource> addTextureSourceWithURL(const std::string& address,
                                                              const MediaTime& seekTo) = 0;

  using LoadAnswer = std::function<void(std::shared_ptr<ClipSource> source)>;
  // The same without waiting on the file: `answer` gets the source (empty when none could be
  // made) exactly once, either before this returns, on the caller's thread, or later on another
  // thread. The default answers at once through addTextureSourceWithURL; the engine's Scene
  // answers from its loader, within its bound (a file that does not answer in time gets an
  // unreachable placeholder).
  virtual void loadTextureSourceWithURL(const std::string& address, const MediaTime& seekTo, LoadAnswer answer) {
    answer(addTextureSourceWithURL(address, seekTo));
  }
  // The same for a track's video slot: the loads of one track are answered in the order they were
  // asked for, and never wait for another track's (the engine's Scene loads each track in a lane
  // of its own, SourceLoader.h). The default does not tell tracks apart.
  virtual void loadTextureSourceForTrack(int32_t track, const std::string& address, const MediaTime& seekTo,
                                         LoadAnswer answer) {
    (void)track;
    loadTextureSourceWithURL(address, seekTo, std::move(answer));
  }
  // Forgets a source the Scene made; true when it was found and removed.
  virtual bool removeTextureSourceByRef(const std::shared_ptr<ClipSource>& source) = 0;
};

}  // namespace tolvane
