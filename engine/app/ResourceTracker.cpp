#include "engine/app/ResourceTracker.h"

namespace tolvane {
namespace {

// Sums saturate: a corrupt total must not wrap round to a small figure.
uint64_t sumOf(const std::map<std::string, uint64_t>& table) {
  uint64_t sum = 0;
  for (const auto& [id, bytes] : table) sum = bytes > UINT64_MAX - sum ? UINT64_MAX : sum + bytes;
  return sum;
}

}  // namespace

ResourceTracker::ResourceTracker(NotificationCenter& center) : center_(center) {
  loadramToken_ =
      center_.addObserver<LoadramNotice>([this](const LoadramNotice& notice) { handleLoadramNotification(notice); });
  gpuToken_ = center_.addObserver<ResourceTrackerNotice>(
      [this](const ResourceTrackerNotice& notice) { handleResourceTrackerNotification(notice); });
}

ResourceTracker::~ResourceTracker() {
  center_.removeObserver(loadramToken_);
  center_.removeObserver(gpuToken_);
}

std::string ResourceTracker::loadramKey(const LoadramNotice& notice) {
  // The source's guid when the notice names its source: the deallocation notice carries the guid,
  // so a source released while it holds its frames leaves the table with it.
  return notice.object != nullptr ? notice.object->guid() : notice.id;
}

void ResourceTracker::handleLoadramNotification(const LoadramNotice& notice) {
  if (!notice.success()) return;
  const std::string key = loadramKey(notice);
  std::lock_guard lock(mutex_);
  if (notice.kind == LoadramNotice::Kind::kUnloaded) {
    loadRAMdictExternal_.erase(key);
  } else if (notice.subType == TextureSourceSubType::kVT) {
    loadRAMdictExternal_[key] = notice.sizeBytes;
  }
  calculateLoadramSums();
}

void ResourceTracker::handleResourceTrackerNotification(const ResourceTrackerNotice& notice) {
  if (notice.id.empty()) return;
  std::lock_guard lock(mutex_);
  if (notice.objectDeallocated) {
    GPUDict_.erase(notice.id);
    loadRAMdictExternal_.erase(notice.id);
    calculateAllSums();
    return;
  }
  if (notice.gpuAllocBytes) GPUDict_[notice.id] = *notice.gpuAllocBytes;
  calculateGPUSum();
}

void ResourceTracker::calculateAllSums() {
  calculateGPUSum();
  calculateLoadramSums();
}

void ResourceTracker::calculateLoadramSums() { totalLoadRamExternal_ = sumOf(loadRAMdictExternal_); }

void ResourceTracker::calculateGPUSum() { totalGPUAlloc_ = sumOf(GPUDict_); }

uint64_t ResourceTracker::externalLoadRAM() const {
  std::lock_guard lock(mutex_);
  return totalLoadRamExternal_;
}

uint64_t ResourceTracker::gpuAllocs() const {
  std::lock_guard lock(mutex_);
  return totalGPUAlloc_;
}

}  // namespace tolvane
