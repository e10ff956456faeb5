#include "engine/playback/Handler.h"

namespace tolvane {

void Handler::handleMessageFromPipe(const Words& /*words*/) {}

void Handler::setSyphonStreamName(const std::string& name) {
  std::lock_guard lock(syphonMutex_);
  syphonStreamName_ = name;
}

std::string Handler::syphonStreamName() const {
  std::lock_guard lock(syphonMutex_);
  return syphonStreamName_;
}

}  // namespace tolvane
