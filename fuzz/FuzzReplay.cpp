// The main of a fuzz harness in the test build (no libFuzzer): runs the harness once on the empty
// input and once on every file in the folders (or files) named on the command line, in name
// order, each from a buffer of exactly its size so that the sanitizers see any read past its end.
// A folder that does not exist counts as empty; names starting with '.' are skipped. A harness
// that crashes, aborts or trips a sanitizer fails the run; without a single input file the run
// fails too (a harness must have seeds). Prints the inputs it runs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fs = std::filesystem;

namespace {

void runOnce(const std::vector<char>& bytes) {
  // A buffer of the input's own size, never more (a zero-sized input still gets a valid pointer).
  std::unique_ptr<uint8_t[]> input(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), input.get());
  LLVMFuzzerTestOneInput(input.get(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path named(argv[i]);
    std::error_code error;
    if (fs::is_regular_file(named, error)) {
      inputs.push_back(named);
      continue;
    }
    if (!fs::is_directory(named, error)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(named, error)) {
      if (entry.is_regular_file() && !entry.path().filename().string().starts_with(".")) inputs.push_back(entry.path());
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 1;
  }
  runOnce({});
  for (const fs::path& path : inputs) {
    std::printf("replaying %s\n", path.c_str());
    std::fflush(stdout);
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    runOnce(bytes);
  }
  std::printf("%zu inputs replayed\n", inputs.size());
  return 0;
}
