#pragma once
// Still images for the image source: decoding with FFmpeg's image decoders (PNG, JPEG, TIFF,
// BMP, WebP, GIF, ...) into a bitmap whose layout the upload's format table understands.
//
// The table chooses the GL pixel format from the bitmap's samples per pixel and bits per pixel
// alone. Decoders hand out many more layouts (grey + alpha, 16 bits per sample, palettes, YUV,
// BGR orders); those are converted to RGBA, RGB or grey with 8 bits per sample before they reach
// the table, so nothing is uploaded with the wrong format.
//
// Threads: everything here is re-entrant and may run on any thread. No GL.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/MediaFileCheck.h"

namespace tolvane {

// GL pixel formats the table answers with (GL_LUMINANCE, GL_RGB, GL_RGBA).
inline constexpr uint32_t kGLLuminance = 0x1909;
inline constexpr uint32_t kGLRGB = 0x1907;
inline constexpr uint32_t kGLRGBA = 0x1908;

// The format table of the image upload:
//   1 sample, 8 bits per pixel   -> GL_LUMINANCE
//   4 samples, 32 bits per pixel -> GL_RGBA
//   3 samples, 24 bits per pixel -> GL_RGB
//   3 samples, 32 bits per pixel -> GL_RGBA (a padding byte after blue)
// Nothing for any other layout.
std::optional<uint32_t> imageFormatForLayout(int samplesPerPixel, int bitsPerPixel);

// A decoded still image: rows from the top, each `bytesPerRow` bytes (no padding beyond the
// pixels), 8 bits per sample in R, G, B(, A) order, or A, R, G, B when `alphaFirst`.
struct DecodedImage {
  uint32_t width = 0;
  uint32_t height = 0;
  int samplesPerPixel = 0;
  int bitsPerPixel = 0;
  bool alphaFirst = false;
  size_t bytesPerRow = 0;
  std::vector<uint8_t> pixels;
};

// Moves the first byte of every 4-byte pixel to its end (A, R, G, B becomes R, G, B, A).
void moveAlphaLast(DecodedImage& image);

// True for the FFmpeg demuxers that read still images ("image2", "gif" and the "*_pipe" image
// demuxers): FFmpeg opens a PNG as a one-frame video, so the demuxer is what tells an image.
bool isImageDemuxer(const char* name);

// The picture size a PNG, JPEG, GIF or BMP file declares in its header, read from the file's
// first bytes without decoding anything; nothing for another format or a header that does not
// say. FFmpeg refuses to name the size of a picture much over 16000 pixels a side (it gives 0 x 0),
// so this is how such a picture is still told from a broken one.
struct DeclaredPictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
std::optional<DeclaredPictureSize> declaredPictureSize(const MediaFile& file);
// The same for a path (opened and checked here), and over the file's first bytes (tests).
std::optional<DeclaredPictureSize> declaredPictureSize(const std::filesystem::path& file);
std::optional<DeclaredPictureSize> declaredPictureSize(const uint8_t* bytes, size_t size);

// Decodes the first picture of an opened image file (FFmpegFile.h: its descriptor, nothing
// else). Nothing, with the reason in `error`, when the file is not an image, cannot be decoded
// or is larger than maxSide in either direction.
std::optional<DecodedImage> decodeImageFile(std::shared_ptr<const MediaFile> file, std::string& error,
                                            uint32_t maxSide = 16384);
// The same for a path, opened and checked once here (anything but a readable regular file is
// refused: "cannot open: ...").
std::optional<DecodedImage> decodeImageFile(const std::filesystem::path& file, std::string& error,
                                            uint32_t maxSide = 16384);

}  // namespace tolvane
