#pragma once
// The track handler of one track device ("/device%d"). Made at start-up, one per device number
// 1..64; messages arrive on "Handler Queue".

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "engine/protocol/MessageReceiver.h"

namespace tolvane {

class Handler : public MessageReceiver, public SyphonNameReceiver {
 public:
  Handler() = default;

  void setName(std::string name) { name_ = std::move(name); }
  const std::string& name() const { return name_; }
  void setDeviceNumber(int32_t number) { deviceNumber_ = number; }
  int32_t deviceNumber() const { return deviceNumber_; }
  // The router, the handler's way out to the devices; held weakly (the router outlives the handlers).
  void setThisDataConnection(std::weak_ptr<MessageSender> connection) { connection_ = std::move(connection); }

  // The track device's messages. Their protocol is not handled yet: they are accepted and dropped.
  void handleMessageFromPipe(const Words& words) override;
  // From the router's name batch (main loop).
  void setSyphonStreamName(const std::string& name) override;
  std::string syphonStreamName() const;

 private:
  std::string name_;
  int32_t deviceNumber_ = 0;
  std::weak_ptr<MessageSender> connection_;
  mutable std::mutex syphonMutex_;
  std::string syphonStreamName_;
};

}  // namespace tolvane
