#include "engine/platform/Memory.h"

#include <malloc.h>

namespace tolvane {

bool keepFreedMemoryForReuse() {
  // Setting either also stops the C library from adjusting them itself.
  const bool mmap = mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1;
  const bool trim = mallopt(M_TRIM_THRESHOLD, 1 << 30) == 1;
  return mmap && trim;
}

}  // namespace tolvane
