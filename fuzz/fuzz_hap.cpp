// Fuzzes the Hap frame parser: any bytes, any small picture size. A frame that parses must have
// one or two planes, each at least as long as the picture needs, and every byte of every plane
// must be readable (AddressSanitizer checks the reads).

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/sources/HapFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The picture size comes from the container in real files; here from the first two bytes,
  // kept small so that the planes' buffers stay small: 1..64 x 1..64 pixels.
  const uint32_t width = (data[0] & 0x3F) + 1;
  const uint32_t height = (data[1] & 0x3F) + 1;
  const tolvane::HapSample sample{data + 2, size - 2, nullptr};
  const tolvane::HapParseResult result = tolvane::parseHapFrame(sample, width, height);
  if (!result.frame) {
    if (result.error.empty()) abort();  // every refusal explains itself
    return 0;
  }
  const tolvane::HapFrame& frame = *result.frame;
  if (frame.planeCount() < 1 || frame.planeCount() > tolvane::kHapMaxPlanes) abort();
  if (frame.dxtImgSize.width % 4 != 0 || frame.dxtImgSize.height % 4 != 0) abort();
  volatile uint8_t sink = 0;
  for (size_t p = 0; p < frame.planeCount(); ++p) {
    const tolvane::HapPlane& plane = frame.planes[p];
    auto texture = tolvane::hapPlaneTexture(plane.pixelFormat, p);
    if (!texture) abort();
    const uint64_t needed =
        tolvane::hapPlaneBytes(texture->bitsPerPixel, frame.dxtImgSize.width, frame.dxtImgSize.height);
    if (plane.dataSize < needed) abort();
    for (size_t i = 0; i < plane.dataSize; ++i) sink = sink ^ plane.data[i];
  }
  (void)sink;
  return 0;
}
