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

namespace {

std::vector<uint8_t> pattern(int32_t width, int32_t height, uint8_t frameNumber) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* p = rgba.data() + (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
      p[0] = static_cast<uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));
      p[1] = static_cast<uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
      p[2] = frameNumber;
      p[3] = 255;
    }
  return rgba;
}

}  // namespace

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
      const auto rgba = pattern(width, height, static_cast<uint8_t>(frame));
      server->sendFrame(rgba.data(), width, height, false);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
