#pragma once
// TextureSourceSyphonInput: the frames another program publishes as a frame-sharing server, as a
// texture source (kind kSyphonInput). The address "SYPHON:///app;name[;uuid]" names the wanted
// server: application and server name percent-encoded ("none" as the application: the first
// server of the directory; "none" as the name: the empty name), the uuid as it is. The source
// finds the server by uuid when it has one, else by name and application, receives its frames
// and follows the directory: it reconnects on an announce or an update while it has no working
// connection (or when its own server changed), lets go of its server when that retires, and
// tells its delegate (the track handler) each time.
//
// Frames arrive top row first (like decoded movie pictures), so the source draws flipped
// vertically; they are uploaded on the render queue into a rectangle texture of the frame's size
// (codec 'xRCT') when a bind finds a newer frame. Until the first frame the sizes are 640 × 360.
//
// Threads: made on the render queue; binds on the render queue with the render context current.
// The directory handlers run on the sharing backend's thread and make and drop receivers there;
// the receiver is swapped under a short lock and a bind keeps the one it took until it is done.
// The delegate is called on the backend's thread (and in updateDelegate() on the caller's); it is
// not owned and must outlive the source, or be unset first.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/render/FrameSharing.h"
#include "engine/render/GLObjects.h"
#include "engine/sharing/SharingBackend.h"
#include "engine/sources/SourceDelegates.h"
#include "engine/sources/TextureSourceStill.h"

namespace tolvane {

class GLContext;

class TextureSourceSyphonInput final : public TextureSourceStill, public SyphonInputControl {
 public:
  static constexpr double kInitialWidth = 640;
  static constexpr double kInitialHeight = 360;

  // initWithURL:OnParentContext:; connected when the server exists. Without a backend the source
  // never connects.
  TextureSourceSyphonInput(const std::string& url, GLContext* parentContext,
                           std::shared_ptr<SharingBackend> backend = sharedSharingBackend());
  ~TextureSourceSyphonInput() override;

  void setDelegate(TextureSourceSyphonInputDelegate* delegate) override { delegate_.store(delegate); }
  TextureSourceSyphonInputDelegate* delegate() const { return delegate_.load(); }
  void updateDelegate() override;

  // Looks for the wanted server and connects; true when a server was found.
  bool reconnect();
  void setServerDescriptionPropertiesUsingURL(const std::string& url);
  std::optional<SharedServerInfo> serverDescriptionMatchingUUID(const std::string& uuid) const;
  bool createClientWithServerDescription(const SharedServerInfo& server);
  void setNameAndAppPropertiesUsingServerDescription(const SharedServerInfo& server);
  void serverUpdateNotification(const SharedServerInfo& server);
  void serverRetireNotification(const SharedServerInfo& server);
  void serverAnnounceNotification(const SharedServerInfo& server);
  bool reconfigureWithURL(const std::string&) { return true; }

  bool bindTextureForTime(const MediaTime& time, GLenum textureUnit) override;
  // The source has no context of its own; the frames keep coming through the same receiver.
  void setRenderer(int) override {}
  bool freeCPUResources() override { return true; }
  bool freeUnusedData() override { return true; }
  std::string description() const override;

  // The wanted server, as the source now knows it.
  std::string serverAppName() const;
  std::string serverSyphonName() const;
  std::optional<std::string> serverUUID() const;
  // The receiver exists and its server is still there.
  bool clientIsValid() const;

 private:
  void setupNotifications();
  std::shared_ptr<SharedFrameReceiver> client() const;
  // The receiver with the count of receivers made so far (its generation), read together.
  std::shared_ptr<SharedFrameReceiver> client(uint64_t& generation) const;

  const std::shared_ptr<SharingBackend> backend_;
  std::atomic<TextureSourceSyphonInputDelegate*> delegate_{nullptr};
  int observerToken_ = 0;

  mutable std::mutex mutex_;
  std::shared_ptr<SharedFrameReceiver> client_;
  uint64_t clientGeneration_ = 0;  // counts the receivers made
  std::optional<SharedServerInfo> serverDescription_;
  std::string serverAppName_;
  std::string serverSyphonName_;
  std::optional<std::string> serverUUID_;

  // Render queue.
  GLTexture texture_;
  int32_t textureWidth_ = 0;
  int32_t textureHeight_ = 0;
  // The newest frame bound and the receiver it came from: every receiver counts its frames from
  // 1, so a new one (another server, or the same one restarted) starts the count afresh.
  uint64_t lastSequence_ = 0;
  uint64_t lastGeneration_ = 0;
  SharedFrame frame_;
};

// A maker for the Scene (Scene::setSyphonInputFactory): input sources on the given backend;
// without one they never connect, as a source made without a backend.
SyphonInputFactory makeSyphonInputFactory(std::shared_ptr<SharingBackend> backend);

}  // namespace tolvane
