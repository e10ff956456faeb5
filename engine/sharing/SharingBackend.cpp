/*
 * Keeps the process-wide backend behind a mutex and makes random version-4 uuids from one shared
 * generator.
 */
#include "engine/sharing/SharingBackend.h"

#include <mutex>
#include <random>

#include "engine/platform/Log.h"

namespace tolvane {
namespace {

std::mutex gBackendMutex;
std::shared_ptr<SharingBackend> gBackend;

}  // namespace

std::string makeServerUuid() {
  static std::mutex mutex;
  // Seeded once from random_device; the mutex guards it because advancing one engine from several
  // threads at once is a data race.
  static std::mt19937_64 generator{std::random_device{}()};
  uint64_t high = 0;
  uint64_t low = 0;
  {
    std::lock_guard lock(mutex);
    high = generator();
    low = generator();
  }
  // Version 4, variant 1.
  high = (high & ~uint64_t{0xF000}) | 0x4000;
  // The top two bits of low become binary 10, so the fourth group starts with 8, 9, a or b.
  low = (low & ~(uint64_t{0xC} << 60)) | (uint64_t{0x8} << 60);
  return stringFormat("%08llx-%04llx-%04llx-%04llx-%012llx", static_cast<unsigned long long>(high >> 32),
                      static_cast<unsigned long long>((high >> 16) & 0xFFFF),
                      static_cast<unsigned long long>(high & 0xFFFF), static_cast<unsigned long long>(low >> 48),
                      static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
}

std::shared_ptr<SharingBackend> sharedSharingBackend() {
  std::lock_guard lock(gBackendMutex);
  // Returns a copy, so the caller keeps the backend alive even if it is replaced.
  return gBackend;
}

void setSharedSharingBackend(std::shared_ptr<SharingBackend> backend) {
  std::lock_guard lock(gBackendMutex);
  gBackend = std::move(backend);
}

}  // namespace tolvane
