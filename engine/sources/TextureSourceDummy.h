#pragma once
// TextureSourceDummy: the placeholder for a clip that cannot be played (an unreachable file, one
// with nothing the engine can show, or a player kind the scene data does not know). It is never
// ready and binds nothing, so the track shows nothing; every player request is answered without
// doing anything. Any thread.

#include <filesystem>

#include "engine/sources/TextureSourceStill.h"

namespace tolvane {

class TextureSourceDummy final : public TextureSourceStill {
 public:
  // initWithURL:. The address is neither kept nor read.
  explicit TextureSourceDummy(const std::filesystem::path& url = {});

  bool bindTextureForTime(const MediaTime&, GLenum) override { return false; }
  bool deallocCachedFrameData(const CachedFrame&) override { return true; }
  bool freeCPUResources() override { return true; }
  bool freeUnusedData() override { return true; }
  std::string description() const override;
};

}  // namespace tolvane
