#pragma once
// The comp maker's receiver at "/comper" (word 1 the job id, word 2 the command).
// Runs on "Handler Queue". The job protocol itself is not built yet: jobs are logged and dropped.

#include "engine/protocol/MessageReceiver.h"

namespace tolvane {

class VideoComper : public MessageReceiver {
 public:
  void handleMessageFromPipe(const Words& words) override;
};

}  // namespace tolvane
