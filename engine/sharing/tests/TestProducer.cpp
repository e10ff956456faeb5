// A second program for the frame-sharing tests, a PipeWire peer of its own:
// - APP NAME UUID WIDTH HEIGHT [INTERVAL_MS]: publishes the test pattern as a server about every
//   5 ms (or every INTERVAL_MS) until it is killed. The frame number in blue counts up.
// - --receive NAME WIDTH HEIGHT FILE: waits for a server of that name, links to it and writes the
//   tenth frame of that size it receives to FILE (RGBA as the frame came, first row first), then
//   exits 0; exits 1 when that does not happen within a minute.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/sharing/PipeWireSharing.h"
#include "engine/sharing/tests/TestPattern.h"

namespace {

using namespace std::chrono_literals;

constexpr int kFramesBeforeWriting = 10;

int receive(const std::string& name, int32_t width, int32_t height, const std::string& file) {
  std::string whyNot;
  auto backend = tolvane::PipeWireSharing::connect("Viewer", &whyNot);
  if (!backend) {
    std::fprintf(stderr, "receiver: %s\n", whyNot.c_str());
    return 1;
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::unique_ptr<tolvane::SharedFrameReceiver> receiver;
  while (!receiver && std::chrono::steady_clock::now() < deadline) {
    for (const auto& server : backend->servers())
      if (server.name == name) receiver = backend->receive(server);
    if (!receiver) std::this_thread::sleep_for(5ms);
  }
  tolvane::SharedFrame frame;
  int frames = 0;
  while (receiver && std::chrono::steady_clock::now() < deadline) {
    if (receiver->newFrame(frame.sequence, frame) && frame.width == width && frame.height == height &&
        ++frames == kFramesBeforeWriting) {
      const std::string partial = file + ".part";
      std::ofstream(partial, std::ios::binary)
          .write(reinterpret_cast<const char*>(frame.rgba.data()), static_cast<std::streamsize>(frame.rgba.size()));
      return std::rename(partial.c_str(), file.c_str()) == 0 ? 0 : 1;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::fprintf(stderr, "receiver: no frame of %dx%d from \"%s\"\n", width, height, name.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--receive")
    return receive(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s APP NAME UUID WIDTH HEIGHT [INTERVAL_MS]\n       %s --receive NAME WIDTH HEIGHT FILE\n",
                 argv[0], argv[0]);
    return 2;
  }
  const int32_t width = std::atoi(argv[4]);
  const int32_t height = std::atoi(argv[5]);
  const int intervalMs = argc == 7 ? std::atoi(argv[6]) : 5;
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
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
  }
}
