// A second program for the frame-sharing tests: publishes the test pattern as a server
// (application, name, uuid, width, height from the command line) about every 5 ms until it is
// killed. The frame number in blue counts up.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/sharing/PipeWireSharing.h"
#include "engine/sharing/tests/TestPattern.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s APP NAME UUID WIDTH HEIGHT\n", argv[0]);
    return 2;
  }
  const int32_t width = std::atoi(argv[4]);
  const int32_t height = std::atoi(argv[5]);
  std::string whyNot;
  auto backend = tolvane::PipeWireSharing::connect(argv[1], &whyNot);
  if (!backend) {
    std::fprintf(stderr, "producer: %s\n", whyNot.c_str());
    return 1;
  }
  auto server = backend->publish(argv[2], argv[3]);
  if (!server) return 1;
  for (uint32_t frame = 1;; ++frame) {
    server->setFrameSize(width, height);
    if (server->hasReceivers()) {
      const auto rgba = tolvane::sharingtest::patternFrame(width, height, static_cast<uint8_t>(frame));
      server->sendFrame(rgba.data(), width, height, false);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
