#pragma once
// Hap frames: the parser of the public Hap frame layout and the decoded frame it yields.
//
// A Hap sample is one top-level section (a 4-byte header with a 24-bit size, or an 8-byte header
// whose first three bytes are zero and whose last four hold a 32-bit size; the fourth byte is the
// type). Its type names the texture format (low nibble) and the second-stage compression (high
// nibble: 0xA none, 0xB Snappy, 0xC chunked with decode instructions), or 0x0D for a section that
// holds several images (Scaled YCoCg DXT5 plus RGTC1 alpha). The parser undoes the second stage
// only: the planes stay block-compressed (DXT1, DXT5, RGTC1) for a compressed GL upload.
//
// Threads: parseHapFrame is pure and re-entrant. A HapFrame is immutable once parsed and may be
// read from any thread; it keeps the sample bytes alive as long as a plane points into them.
// Failure: a sample that is truncated, corrupt, of a format outside the plane table or whose
// planes are shorter than the picture needs yields no frame and a one-line reason; the parser
// never reads outside the sample nor writes outside its own buffers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

// Four-character codes of the Hap codecs and of the decoded planes' pixel formats (most
// significant byte first, as everywhere in the engine).
constexpr uint32_t hapCode(const char (&code)[5]) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}
inline constexpr uint32_t kHapCodecHap1 = hapCode("Hap1");  // RGB DXT1
inline constexpr uint32_t kHapCodecHap5 = hapCode("Hap5");  // RGBA DXT5
inline constexpr uint32_t kHapCodecHapY = hapCode("HapY");  // Scaled YCoCg DXT5
inline constexpr uint32_t kHapCodecHapM = hapCode("HapM");  // Scaled YCoCg DXT5 + RGTC1 alpha
inline constexpr uint32_t kHapCodecHapA = hapCode("HapA");  // RGTC1 alpha only

inline constexpr uint32_t kHapPlaneDXT1 = hapCode("DXt1");       // RGB DXT1
inline constexpr uint32_t kHapPlaneDXT5 = hapCode("DXT5");       // RGBA DXT5
inline constexpr uint32_t kHapPlaneYCoCgDXT5 = hapCode("DYt5");  // Scaled YCoCg DXT5
inline constexpr uint32_t kHapPlaneYCoCgA = hapCode("DYtA");     // a plane of a YCoCg + alpha pair
inline constexpr uint32_t kHapPlaneCCXY = hapCode("CCXY");       // the same pair, other name
inline constexpr uint32_t kHapPlaneRGTC1 = hapCode("RGA1");      // RGTC1 alpha

// "DXt1"-style text of a four-character code, for log lines.
std::string hapCodeString(uint32_t code);

// The GL upload of one plane: compressed internal format and bits per pixel (which fix the
// data size a plane of w x h pixels needs). The values are the GL enums
// GL_COMPRESSED_RGB_S3TC_DXT1_EXT, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT and GL_COMPRESSED_RED_RGTC1.
struct HapPlaneTexture {
  uint32_t internalFormat = 0;
  uint32_t bitsPerPixel = 0;
};
inline constexpr uint32_t kGLCompressedRGBS3TCDXT1 = 0x83F0;
inline constexpr uint32_t kGLCompressedRGBAS3TCDXT5 = 0x83F3;
inline constexpr uint32_t kGLCompressedRedRGTC1 = 0x8DBB;

// The plane table: the texture for a plane of that pixel format at that position (0 or 1) in its
// frame; nothing for a format outside the table.
std::optional<HapPlaneTexture> hapPlaneTexture(uint32_t pixelFormat, size_t planeIndex);

// Bytes that a plane of w x h pixels (both multiples of 4) needs at that many bits per pixel.
constexpr uint64_t hapPlaneBytes(uint32_t bitsPerPixel, uint32_t width, uint32_t height) {
  return static_cast<uint64_t>(bitsPerPixel) * width / 8 * height;
}

// One block-compressed plane of a decoded frame. `data` points into memory that the frame owns.
struct HapPlane {
  uint32_t pixelFormat = 0;
  const uint8_t* data = nullptr;
  size_t dataSize = 0;
};

// The most planes a frame of the Hap layout carries (YCoCg colour plus alpha).
inline constexpr size_t kHapMaxPlanes = 2;

// One decoded Hap frame: what the upload reads.
class HapFrame {
 public:
  struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
  };

  HapFrame() = default;
  HapFrame(const HapFrame&) = delete;
  HapFrame& operator=(const HapFrame&) = delete;

  uint32_t codecSubType = 0;  // kHapCodecHap1 ... kHapCodecHapA
  Size imgSize;               // the picture's own size
  Size dxtImgSize;            // the planes' size: imgSize rounded up to multiples of 4
  std::vector<HapPlane> planes;

  size_t planeCount() const { return planes.size(); }
  // Bytes of the compressed sample the frame was decoded from.
  size_t sampleSize() const { return sampleSize_; }

  // Memory the frame keeps alive: the sample (when planes point into it) and decoded buffers.
  // Used by the parser and by tests that build frames by hand.
  void keep(std::shared_ptr<const void> owner) { owners_.push_back(std::move(owner)); }
  // A new buffer of `size` bytes owned by the frame (contents undefined).
  uint8_t* allocate(size_t size);
  void setSampleSize(size_t size) { sampleSize_ = size; }

 private:
  std::vector<std::shared_ptr<const void>> owners_;
  size_t sampleSize_ = 0;
};

// A compressed sample: the bytes and whoever keeps them alive (may be null when the caller
// guarantees the bytes outlive the frame, as tests and the fuzzer do).
struct HapSample {
  const uint8_t* data = nullptr;
  size_t size = 0;
  std::shared_ptr<const void> owner;
};

// One section header of the Hap layout.
struct HapSectionHeader {
  uint8_t type = 0;
  size_t headerSize = 0;  // 4 or 8
  size_t dataSize = 0;    // the section's size without its header
};

// Reads the section header at the start of `bytes`; nothing when the header, or the section it
// announces, does not fit in `size` bytes.
std::optional<HapSectionHeader> readHapSectionHeader(const uint8_t* bytes, size_t size);

struct HapParseResult {
  std::shared_ptr<HapFrame> frame;  // null when refused
  std::string error;                // why it was refused
};

// Largest picture side the parser accepts (GL's limit for the engine's textures).
inline constexpr uint32_t kHapMaxDimension = 16384;

// Parses one sample for a picture of width x height pixels (from the container). Planes stored
// without second-stage compression point into the sample; the others are decompressed into
// buffers of the frame. A plane shorter than the picture needs is refused; a Snappy stream whose
// decoded length exceeds what the picture needs is refused as corrupt (bounds the allocation).
HapParseResult parseHapFrame(const HapSample& sample, uint32_t width, uint32_t height);

}  // namespace tolvane
