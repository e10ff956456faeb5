/*
 * Gives each texture source a random identifier when it is made and supplies the defaults that
 * subclasses override: no picture, nothing bound, nothing to free. The identifier labels log lines
 * and both resource-tracker notices, so the tracker can match a source's byte totals with its
 * later deallocation notice. The two sizes are read and written as whole SizeD copies under
 * sizeMutex_.
 */
#include "engine/render/TextureSource.h"

#include <random>

#include "engine/platform/Log.h"
#include "engine/platform/NotificationCenter.h"

namespace tolvane {
namespace {

// A random (version 4) UUID in its usual upper-case text form.
std::string newUUIDString() {
  // The generator is per thread, so constructors running on different threads never share or lock
  // it. It is seeded once per thread, on that thread's first call, from six random_device draws
  // mixed through seed_seq.
  thread_local std::mt19937_64 generator{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  uint64_t high = generator();
  uint64_t low = generator();
  // The mask clears bits 12 to 15 and the OR writes 4 there; those bits print as the first digit
  // of the third group, so that group always starts with 4.
  high = (high & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
  // The top two bits become binary 10, so the fourth group always starts with 8, 9, A or B.
  low = (low & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;    // RFC 4122 variant
  // high is split 32/16/16 and low 16/48, giving 8-4-4-4-12 upper-case hex digits: 36 characters
  // with the dashes.
  return stringFormat("%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(high >> 32),
                      static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                      static_cast<unsigned>(low >> 48),
                      static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
}

}  // namespace

// guid_ is const and set only here, so every notice a source posts carries the same id.
TextureSource::TextureSource() : guid_(newUUIDString()) {}

TextureSource::~TextureSource() = default;

bool TextureSource::updateForTime(const MediaTime&) { return false; }
bool TextureSource::bindTextureForTime(const MediaTime&, GLenum) { return false; }
void TextureSource::setRenderer(int) {}
std::optional<TextureSource::StartFrame> TextureSource::startFrameToPrepare() const { return std::nullopt; }
bool TextureSource::prepareStartFrame(const StartFrame&) { return true; }
bool TextureSource::freeCPUResources() { return false; }
bool TextureSource::freeUnusedData() { return false; }
bool TextureSource::replaceFile(const std::filesystem::path&) { return true; }

std::string TextureSource::description() const {
  return stringFormat("texture source %s", guid_.c_str());
}

void TextureSource::postDeallocNotification() const {
  // The deallocation notice carries no byte count. subType() is read when the notice is posted,
  // not when the source was made.
  NotificationCenter::shared().post(ResourceTrackerNotice{true, guid_, subType(), std::nullopt});
}

void TextureSource::postGPUAllocNotification(uint64_t bytes) const {
  // subType() is read at posting time, so a subclass must call setSubType before its first notice,
  // as TextureSourceFBO's constructor does.
  NotificationCenter::shared().post(ResourceTrackerNotice{false, guid_, subType(), bytes});
}

SizeD TextureSource::imageSize() const {
  // The lock keeps a reader from seeing the width of one size with the height of another.
  std::lock_guard lock(sizeMutex_);
  return imageSize_;
}

void TextureSource::setImageSize(SizeD size) {
  std::lock_guard lock(sizeMutex_);
  imageSize_ = size;
}

SizeD TextureSource::textureSize() const {
  std::lock_guard lock(sizeMutex_);
  return textureSize_;
}

void TextureSource::setTextureSize(SizeD size) {
  std::lock_guard lock(sizeMutex_);
  textureSize_ = size;
}

}  // namespace tolvane
