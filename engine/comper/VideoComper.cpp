#include "engine/comper/VideoComper.h"

#include "engine/platform/Log.h"

namespace tolvane {

void VideoComper::handleMessageFromPipe(const Words& words) {
  if (words.size() < 3) return;
  LogFormat("comper: job %s: command %s is not available in this build", words[1].c_str(), words[2].c_str());
}

}  // namespace tolvane
