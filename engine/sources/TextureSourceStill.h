#pragma once
// TextureSourceStill: the fixed answers of the player sources that are not movies (still image,
// colour, placeholder; a frame-sharing input can use it too). They have no frame cache and no
// queues, so the track playback's marker and caching requests do nothing for them.

#include "engine/sources/TextureSourcePlayers.h"

namespace tolvane {

class TextureSourceStill : public TextureSourcePlayers {
 public:
  // Nothing to advance: true.
  bool updateForTime(const MediaTime&) override { return true; }
  // Nothing to pin: true, nothing queued.
  bool cacheFrameType(CacheFrameType, const MediaTime&) override { return true; }
  bool cacheFrameTypeSync(CacheFrameType, const MediaTime&, int32_t) override { return true; }
  // The base's collection pinning needs a cache; a still answers true.
  bool cacheFrameCollection(FrameCollectionKind, const CachedFrame&, int32_t) { return true; }
  // Nothing to decode: false.
  bool assingNewDataToCachedFrame(const CachedFrame&, int32_t) override { return false; }
  bool deallocCachedFrameData(const CachedFrame&) override { return false; }
};

}  // namespace tolvane
