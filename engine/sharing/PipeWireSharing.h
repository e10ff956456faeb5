#pragma once
// Frame sharing over PipeWire video streams.
//
// A server is a video source node (RGBA at the frame's size, variable frame rate) whose
// properties carry "syphon.server.name", "syphon.server.app" and "syphon.server.uuid"; renaming
// updates them. The directory is the registry: a video source node appearing, changing one of
// those properties or going away is the announce, update and retire notice. Nodes of other
// programs without these properties are listed by their description (or node name), their
// client's application name and "pw-<object.serial>" as uuid.
//
// A receiver is an input stream that links itself straight to the server's node with the
// link-factory (no session manager needed), naming both nodes' and ports' ids so that several
// receivers can share one server. It announces the buffer header meta (the daemon sends no
// frames without it). A server is a driver: each sent frame triggers one graph cycle, so frames
// reach the receivers as they are made; it streams only while something is linked to it.
//
// Threads: one PipeWire thread loop ("PipeWire sharing") per backend runs the registry, the
// streams' callbacks and the observers; every other call takes the loop's (recursive) lock for
// the short time it touches PipeWire objects. Frames cross under each stream's own lock.

#include <memory>
#include <string>

#include "engine/sharing/SharingBackend.h"

namespace tolvane {

class PipeWireSharing final : public SharingBackend {
 public:
  // Property keys of a server's node.
  static constexpr const char* kNameKey = "syphon.server.name";
  static constexpr const char* kAppKey = "syphon.server.app";
  static constexpr const char* kUuidKey = "syphon.server.uuid";

  // Connects to the daemon the environment names (XDG_RUNTIME_DIR, PIPEWIRE_REMOTE) and reads the
  // directory once before returning. Empty, with the reason in whyNot, when no daemon answers.
  static std::shared_ptr<PipeWireSharing> connect(const std::string& appName, std::string* whyNot = nullptr);
  ~PipeWireSharing() override;

  std::vector<SharedServerInfo> servers() const override;
  int addObserver(Observer observer) override;
  void removeObserver(int token) override;
  std::unique_ptr<SharedFramePublisher> publish(const std::string& name, const std::string& uuid) override;
  std::unique_ptr<SharedFrameReceiver> receive(const SharedServerInfo& server) override;
  std::string appName() const override;

  struct Impl;

 private:
  explicit PipeWireSharing(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvane
