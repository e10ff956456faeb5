/*
 * Decodes the images a pass plan imports, stores them in the dictionary as binary pixel entries,
 * and reads them back as views. decodeIsfPictures finds each path inside the shader's folder and
 * checks a running byte budget once against the declared size before decoding and again against
 * the decoded bytes. Any image that is missing, over budget or undecodable gets the shared
 * placeholder, so the stored array has one entry per imported image. isfImportedPictures rebuilds
 * the same pass plan to match entries by position and checks each entry's size against its byte
 * count before giving out a pointer into it.
 */
#include "engine/effects/isf/IsfPictures.h"

#include <array>
#include <filesystem>
#include <memory>
#include <utility>

#include "engine/platform/BoundedFiles.h"
#include "engine/platform/Log.h"
#include "engine/render/KivCrypto.h"
#include "engine/sources/ImageDecoder.h"
#include "engine/sources/TextureSourceImage.h"

namespace tolvane {
namespace {

// Looked up in the default resource directory.
constexpr const char* kPlaceholderResource = "missingIsfImage.png";

// Bytes a pixel of each upload format takes.
constexpr std::array<std::pair<uint32_t, uint32_t>, 3> kBytesPerPixel{{
    {kGLRGBA, 4},
    {kGLRGB, 3},
    {kGLLuminance, 1},
}};

// An unknown format gives 0, so the size checks below refuse any such image that has pixels.
uint32_t bytesPerPixel(uint32_t glFormat) {
  for (const auto& [format, bytes] : kBytesPerPixel)
    if (format == glFormat) return bytes;
  return 0;
}

// A decoded picture in the form the upload sends, or nothing (the reason logged).
std::optional<DecodedImage> decodeForUpload(const std::filesystem::path& file, uint32_t& glFormat) {
  std::string error;
  // The decoder is given the side limit, and error receives its reason on failure.
  std::optional<DecodedImage> image = decodeImageFile(file, error, IsfPictures::kMaxPictureSide);
  if (!image) {
    LogFormat("ISF image %s cannot be decoded: %s", file.c_str(), error.c_str());
    return std::nullopt;
  }
  // Fills glFormat with the upload format that the byte check below relies on.
  if (!TextureSourceImage::prepareForUpload(*image, glFormat)) return std::nullopt;
  // Requires tight packing: a 100 x 50 RGB picture must hold exactly 15000 bytes.
  if (size_t{image->width} * image->height * bytesPerPixel(glFormat) != image->pixels.size()) return std::nullopt;
  return image;
}

IsfDictionary pictureEntry(DecodedImage image, uint32_t glFormat, bool placeholder) {
  IsfDictionary entry = IsfDictionary::object();
  entry["WIDTH"] = image.width;
  entry["HEIGHT"] = image.height;
  entry["FORMAT"] = glFormat;
  entry["PLACEHOLDER"] = placeholder;
  entry["PIXELS"] = IsfDictionary::binary(std::move(image.pixels));
  return entry;
}

// The bundled placeholder, decoded once per process; an empty entry when it cannot be.
const IsfDictionary& placeholderEntry() {
  // Built once even when several threads call it first; the heap object is never deleted, so the
  // returned reference stays valid until the process ends.
  static const IsfDictionary* entry = [] {
    uint32_t format = 0;
    const auto file = kivCrypto::defaultResourceDirectory() / kPlaceholderResource;
    auto image = decodeForUpload(file, format);
    // On failure the entry is a null value, not an object, so the reader's member lookups fail and
    // that position yields no view.
    return new IsfDictionary(image ? pictureEntry(std::move(*image), format, true) : IsfDictionary());
  }();
  return *entry;
}

const IsfDictionary* member(const IsfDictionary& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

void decodeIsfPictures(IsfDictionary& dictionary) {
  const IsfPassPlan plan = isfPassPlan(dictionary);
  // Without images nothing is stored, and kISFImportedPictures stays absent.
  if (plan.imported.empty()) return;
  const IsfDictionary* path = member(dictionary, kISFFilePath);
  std::string folder = path && path->is_string()
                           ? std::filesystem::path(path->get<std::string>()).parent_path().string()
                           : std::string();
  // A bare file name such as "shader.fs" has an empty parent, so the current folder is used.
  if (folder.empty()) folder = ".";
  IsfDictionary pictures = IsfDictionary::array();
  size_t totalBytes = 0;
  for (const auto& image : plan.imported) {
    std::optional<DecodedImage> decoded;
    uint32_t format = 0;
    if (auto file = resolveFileInsideFolder(folder, image.path)) {
      // The declared size first: a picture too large for the effect is never decoded.
      const auto declared = declaredPictureSize(*file);
      // Four bytes a pixel is the most any of the three upload formats takes: 4096 x 4096 declares
      // 64 MiB, so two such pictures fill the 128 MiB budget. An unknown declared size counts 0
      // and leaves the check to the decoded bytes.
      const size_t declaredBytes = declared ? size_t{declared->width} * declared->height * 4 : 0;
      if (totalBytes + declaredBytes > IsfPictures::kMaxPictureBytes)
        LogFormat("ISF image %s: the effect's images would take more than %zu MiB", image.path.c_str(),
                  IsfPictures::kMaxPictureBytes >> 20);
      else
        decoded = decodeForUpload(*file, format);
    } else {
      LogFormat("ISF image %s is missing", image.path.c_str());
    }
    // The second check uses the real decoded size, which may differ from the declared one.
    if (decoded && totalBytes + decoded->pixels.size() > IsfPictures::kMaxPictureBytes) {
      LogFormat("ISF image %s: the effect's images would take more than %zu MiB", image.path.c_str(),
                IsfPictures::kMaxPictureBytes >> 20);
      decoded.reset();
    }
    if (decoded) {
      totalBytes += decoded->pixels.size();
      pictures.push_back(pictureEntry(std::move(*decoded), format, false));
    } else {
      LogFormat("ISF image %s shows the placeholder", image.path.c_str());
      // Each failure still adds an entry, keeping positions aligned with plan.imported.
      pictures.push_back(placeholderEntry());
    }
  }
  // Replaces any pictures stored earlier.
  dictionary[kISFImportedPictures] = std::move(pictures);
}

std::vector<std::optional<IsfPictureView>> isfImportedPictures(const IsfDictionary& dictionary) {
  // Positions match only while the dictionary's pass plan is the one that decodeIsfPictures saw.
  const size_t count = isfPassPlan(dictionary).imported.size();
  std::vector<std::optional<IsfPictureView>> views(count);
  const IsfDictionary* pictures = member(dictionary, kISFImportedPictures);
  if (!pictures || !pictures->is_array()) return views;
  // Entries past the plan's count are ignored, and missing ones stay empty.
  for (size_t i = 0; i < count && i < pictures->size(); ++i) {
    const IsfDictionary& entry = (*pictures)[i];
    const IsfDictionary* width = member(entry, "WIDTH");
    const IsfDictionary* height = member(entry, "HEIGHT");
    const IsfDictionary* format = member(entry, "FORMAT");
    const IsfDictionary* placeholder = member(entry, "PLACEHOLDER");
    const IsfDictionary* pixels = member(entry, "PIXELS");
    if (!width || !height || !format || !pixels || !width->is_number_unsigned() || !height->is_number_unsigned() ||
        !format->is_number_unsigned() || !pixels->is_binary())
      continue;
    IsfPictureView view;
    view.width = width->get<uint32_t>();
    view.height = height->get<uint32_t>();
    view.glFormat = format->get<uint32_t>();
    view.placeholder = placeholder && placeholder->is_boolean() && placeholder->get<bool>();
    const auto& bytes = pixels->get_binary();
    // Rejects zero sides and any byte count other than width x height x bytes a pixel.
    if (view.width == 0 || view.height == 0 ||
        size_t{view.width} * view.height * bytesPerPixel(view.glFormat) != bytes.size())
      continue;
    // Points into the dictionary's binary value; changing or destroying the dictionary leaves it
    // dangling.
    view.pixels = bytes.data();
    views[i] = view;
  }
  return views;
}

}  // namespace tolvane
