#pragma once
// SharedTextureServer: the engine's frame-sharing server (SyphonServerExt) over a sharing
// backend. Textures are read back from GL into two pixel-buffer objects in turn: a frame's read
// is queued on the GPU and the frame read at the previous publish is handed to the backend, so
// publishing never waits for the GPU; a read that has not finished by then is dropped rather than
// waited for. Nothing is read back (nor drawn) while no receiver is linked.
//
// publishTextureSource() draws the source with a drawing plane of its own ("syphonAuxPlane") into
// a frame buffer of the source's texture size, then publishes that frame.
//
// Threads: made anywhere; publish calls on the one thread whose context the server works in
// (frame buffers belong to one context); setName and name from any thread. GL objects are
// released through the engine's deferred deletion, so dropping the server anywhere is safe.

#include <memory>
#include <string>

#include "engine/render/DrawDelegates.h"
#include "engine/render/Drawables.h"
#include "engine/render/GLObjects.h"
#include "engine/render/KivCrypto.h"
#include "engine/render/FrameSharing.h"
#include "engine/sharing/SharingBackend.h"

namespace tolvane {

class SharedTextureServer final : public SyphonServerExt {
 public:
  SharedTextureServer(std::unique_ptr<SharedFramePublisher> publisher, kivCrypto crypto = kivCrypto());
  ~SharedTextureServer() override;

  std::string name() const override { return publisher_->name(); }
  std::string uuid() const { return publisher_->uuid(); }
  void setName(const std::string& name) override { publisher_->setName(name); }
  void publishFrameTexture(uint32_t texture, int32_t x, int32_t y, int32_t width, int32_t height,
                           int32_t textureWidth, int32_t textureHeight, bool flipped) override;
  void publishTextureSource(const std::shared_ptr<TextureSource>& source, const std::shared_ptr<DeviceState>& state,
                            bool flipped, float aspect) override;

  // Frames handed to the backend, and reads dropped because the GPU had not finished them.
  uint64_t framesSent() const { return framesSent_; }
  uint64_t readsDropped() const { return readsDropped_; }

 private:
  struct PendingRead {
    GLBuffer buffer;
    size_t capacity = 0;
    GLsync fence = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    bool flipped = false;
  };
  // bindToDrawFrameOfSize: the server's frame of that size becomes the draw destination.
  bool bindToDrawFrameOfSize(int32_t width, int32_t height);
  void sendRead(PendingRead& read);
  void dropPendingReads();

  std::unique_ptr<SharedFramePublisher> publisher_;
  kivCrypto crypto_;
  std::shared_ptr<TexturedPlaneDraw> planeDraw_;
  std::shared_ptr<TexturedPlane> planeData_;
  GLFramebuffer readFramebuffer_;
  GLFramebuffer drawFramebuffer_;
  GLTexture drawTexture_;
  int32_t drawWidth_ = 0;
  int32_t drawHeight_ = 0;
  PendingRead reads_[2];
  int next_ = 0;
  uint64_t framesSent_ = 0;
  uint64_t readsDropped_ = 0;
};

// A factory for the Scene: servers on the given backend; nullptr (logged once) when there is none.
SyphonServerFactory makeSharedTextureServerFactory(std::shared_ptr<SharingBackend> backend,
                                                   kivCrypto crypto = kivCrypto());

}  // namespace tolvane
