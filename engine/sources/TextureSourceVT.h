#pragma once
// TextureSourceVT: the movie player for the intra-only professional codecs (ProRes and the others
// the scene data routes here). Each decode sends one sample and gets its one picture back in the
// same call (slice threading only), with the decoder's time limit as the bound. Load-to-memory
// decodes the requested range into memory (the base's fill), bounded by the memory limit.
//
// Kind 8. Threads and upload paths: TextureSourceMovie.h.

#include "engine/sources/TextureSourceMovie.h"

namespace tolvane {

class TextureSourceVT final : public TextureSourceMovie {
 public:
  // Returns at once; the file is opened, the start collection at seekTo decoded on the preload
  // queue and the playhead decoder warmed with the frames after it, after which the source is
  // ready to draw (also when the file could not be used: it then has no frames, binds nothing and
  // reports 0 x 0). The parent context is the render context the
  // source is made for; the source needs no context of its own. `file`, when given, is read
  // instead of opening url (TextureSourceMovie's constructor).
  TextureSourceVT(const std::filesystem::path& url, int32_t videoTrackIndex, GLContext* parentContext,
                  const MediaTime& seekTo, bool useAcceleration,
                  std::shared_ptr<const MediaFile> file = nullptr);
  ~TextureSourceVT() override;

  // Drops every pin that fills made.
  void releaseLoadramBuffers() override;

  // Sources alive in the process.
  static int liveCount();

 protected:
  uint64_t estimatedFrameBytes() const override;

 private:
  void firstLoad(int32_t videoTrackIndex, const MediaTime& seekTo);
};

}  // namespace tolvane
