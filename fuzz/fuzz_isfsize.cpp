// Pass-size expressions: the input holds a width and a height expression separated by a NUL.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/effects/isf/ISFDynamicCGSize.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  fuzz::quietLog();
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t split = all.find('\0');
  std::string width = all.substr(0, split);
  std::string height = split == std::string::npos ? std::string("$HEIGHT") : all.substr(split + 1);
  ISFDynamicCGSize sizes(width, height, {"level", "amount"});
  sizes.setInputValue("level", 3.5);
  IsfSize s = sizes.setSize(1920, 1080, 16384);
  if (!(s.width >= 1 && s.width <= 16384 && s.height >= 1 && s.height <= 16384)) __builtin_trap();
  return 0;
}
