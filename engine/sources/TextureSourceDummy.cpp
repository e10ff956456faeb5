/*
 * Builds the never-ready placeholder: it sets its kind and no codec, and ignores the path.
 * description prints the object's address.
 */
#include "engine/sources/TextureSourceDummy.h"

#include "engine/platform/Log.h"

namespace tolvane {

TextureSourceDummy::TextureSourceDummy(const std::filesystem::path&) {
  setSubType(TextureSourceSubType::kDummy);
  setIsReadyToDraw(false);
  setCodecSubType(kCodecNone);
}

std::string TextureSourceDummy::description() const {
  return stringFormat("<TextureSourceDummy: %p>", static_cast<const void*>(this));
}

}  // namespace tolvane
