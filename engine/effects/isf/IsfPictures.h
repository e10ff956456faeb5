#pragma once
// The imported images of an ISF effect ("IMPORTED"), decoded where the shader file is read (the
// loader, ISFShaderTools.h) and carried in the effect's dictionary, so that the effect's plane
// only uploads them when it is made on the render queue and never reads a file there.
//
// The loader stores them under kISFImportedPictures: one entry per image of the pass plan's
// `imported` list, in that order, each {"WIDTH", "HEIGHT", "FORMAT" (the GL pixel format of the
// upload: GL_RGBA, GL_RGB or GL_LUMINANCE), "PLACEHOLDER" (true for the bundled
// "missingIsfImage.png" shown in place of an image that cannot be decoded), "PIXELS" (binary:
// 8 bits a sample, rows from the top, tightly packed)}.
//
// Bounds: an image over kMaxPictureSide a side, or one that would take the effect's pictures
// past kMaxPictureBytes in all, is not decoded and shows the placeholder (one log line each).
// Decoding takes as long as the image decoder (FFmpeg) needs: up to a few hundred milliseconds
// for the largest image allowed.
//
// Threads: decodeIsfPictures on the loader's thread (Handler Queue; the trial program); the view
// on any thread, valid while the dictionary it points into lives and is not changed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/effects/isf/IsfDictionary.h"

namespace tolvane {

inline constexpr std::string_view kISFImportedPictures = "kISFImportedPictures";

struct IsfPictures {
  static constexpr uint32_t kMaxPictureSide = 4096;
  static constexpr size_t kMaxPictureBytes = size_t{128} << 20;
};

// Decodes the images of the dictionary's pass plan, relative to the folder of its
// kISFFilePath, and stores them (or the placeholder) under kISFImportedPictures. Without images,
// stores nothing.
void decodeIsfPictures(IsfDictionary& dictionary);

struct IsfPictureView {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t glFormat = 0;
  bool placeholder = false;
  const uint8_t* pixels = nullptr;  // height rows of width x samples bytes
};
// The stored pictures by position in the pass plan's `imported` list; nothing for an entry
// without a usable picture (a dictionary that did not come from the loader, or a malformed entry).
std::vector<std::optional<IsfPictureView>> isfImportedPictures(const IsfDictionary& dictionary);

}  // namespace tolvane
