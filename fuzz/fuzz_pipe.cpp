// Feeds arbitrary bytes through the pipe framing in arbitrary read sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/hostlink/Pipe.h"
#include "engine/platform/Log.h"

namespace {
class Sink : public tolvane::PipeDelegate {
 public:
  void takeMessageFromPipe(const tolvane::Words& words) override { count += words.size(); }
  size_t count = 0;
};

tolvane::Pipe* openPipe(Sink& sink) {
  std::string dir = "/tmp/tolvane-fuzz-XXXXXX";
  if (!mkdtemp(dir.data())) abort();
  auto* pipe = new tolvane::Pipe(sink, tolvane::PipePaths::inFolder(dir));
  if (!pipe->ok()) abort();
  // The pipes stay open; their names are not needed again, so no run leaves a folder behind.
  std::filesystem::remove_all(dir);
  return pipe;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Sink sink;
  static tolvane::Pipe* pipe = [] {
    tolvane::log::setStderrEnabled(false);
    return openPipe(sink);
  }();
  // The first byte chooses the read size, so messages are cut at many places.
  size_t step = size > 0 ? 1 + data[0] * 300 : 1;
  for (size_t at = 1; at < size; at += step) {
    size_t n = size - at < step ? size - at : step;
    pipe->processBytes(reinterpret_cast<const char*>(data) + at, n);
  }
  pipe->handlerQueue().drain();
  return 0;
}
