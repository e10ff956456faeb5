#pragma once
// A frame-sharing backend that keeps its servers and receivers inside the process: the double
// the tests of the servers, the Syphon input and the server lists use. Frames are copied from
// sender to receivers at once; directory events run on the thread that caused them (publish,
// setName, dropping a publisher, or the test's own announce/retire of a foreign server).
//
// Threads: any; one recursive lock orders the events, so observers may call back in.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/sharing/SharingBackend.h"

namespace tolvane {

class InProcessSharing final : public SharingBackend, public std::enable_shared_from_this<InProcessSharing> {
 public:
  explicit InProcessSharing(std::string appName = "tolvane");

  std::vector<SharedServerInfo> servers() const override;
  int addObserver(Observer observer) override;
  void removeObserver(int token) override;
  std::unique_ptr<SharedFramePublisher> publish(const std::string& name, const std::string& uuid) override;
  std::unique_ptr<SharedFrameReceiver> receive(const SharedServerInfo& server) override;
  std::string appName() const override { return appName_; }

  // A server of another program (test producers): announced at once, under appName.
  std::unique_ptr<SharedFramePublisher> publishAs(const std::string& appName, const std::string& name,
                                                  const std::string& uuid);
  // When false, receive() refuses every server (a client that cannot be made).
  void setReceiversAllowed(bool allowed);

  struct Server;

 private:
  friend class InProcessPublisher;
  friend class InProcessReceiver;
  void notify(DirectoryEvent event, const SharedServerInfo& info);

  const std::string appName_;
  mutable std::recursive_mutex mutex_;
  uint64_t nextKey_ = 1;
  int nextToken_ = 1;
  bool receiversAllowed_ = true;
  std::vector<std::shared_ptr<Server>> servers_;
  std::vector<std::pair<int, Observer>> observers_;
};

}  // namespace tolvane
