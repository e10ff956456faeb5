#pragma once
// ISFShaderTools: loads an ISF shader file (a GLSL fragment shader that begins with a JSON header
// inside a comment) into its dictionary (IsfDictionary.h) and reports the outcome as a status.
// It compiles nothing: the effect's plane compiles the shader on the render queue.
//
// The header runs from the last line holding "/*" before the first line holding "*/" to that
// line; the markers are removed and the lines joined and parsed as JSON. The GLSL body is the
// text after the first "*/". An optional vertex shader sits beside the file with the extension
// "vs". Imported images are named relative to the shader's folder and must stay inside it; they
// are decoded here (IsfPictures.h), or left to the caller to decode later, so that the effect's
// plane never reads a file.
//
// Every header value the engine reads is checked for its kind and size here, so that a header of
// any shape is refused with a status and the readers behind the loader never meet a surprise.
//
// Threads: "Handler Queue" (the effect registry loads while it builds a chain); no shared state
// apart from the texture-unit limit, an atomic that the render queue updates.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/effects/isf/IsfDictionary.h"

namespace tolvane {

enum class IsfStatus : int32_t {
  kLoaded = 0,
  kMissing = 2,             // nothing at the path, or a folder
  kNoHeader = 3,            // not UTF-8, no "*/", a header that does not parse or has values of
                            // the wrong kind, depth or size
  kUnreadable = 5,          // not a regular file, too large, or not readable
  kTwoImageInputs = 6,      // more than one input of type "image"
  kAudioInput = 7,          // an input of type "audio" or "audioFFT"
  kTooManyInputs = 8,       // more inputs of one type than its limit
  kImageUnreachable = 13,   // an imported image that cannot be reached inside the folder
  kTooManyTextures = 14,    // the passes would bind more textures than the GPU has units
};

class ISFShaderTools {
 public:
  static constexpr size_t kMaxFileBytes = 2u << 20;  // shader files are a few kilobytes
  static constexpr int kMaxJsonDepth = 24;
  static constexpr size_t kMaxInputs = 128;
  static constexpr size_t kMaxPasses = 32;
  static constexpr size_t kMaxImported = 16;
  static constexpr size_t kMaxPersistentNames = 32;

  // Whether the load decodes the imported images (IsfPictures.h: a large picture takes seconds)
  // or leaves them to the caller (decodeIsfPictures on the dictionary, where it may wait).
  enum class Pictures { kDecode, kLeave };

  // initWithISFFilePath:compileShader:: runs the whole load (the file is never compiled here).
  explicit ISFShaderTools(std::string filePath, Pictures pictures = Pictures::kDecode);

  int32_t status() const { return static_cast<int32_t>(statusValue_); }
  IsfStatus statusCode() const { return statusValue_; }
  // The dictionary; complete when the status is 0.
  const IsfDictionary& getDictionary() const { return ISFDict_; }
  // The dictionary moved out (the loader keeps an empty object): no copy of decoded images.
  IsfDictionary takeDictionary() { return std::exchange(ISFDict_, IsfDictionary::object()); }
  const std::string& filePath() const { return filePath_; }

  // The header object of a whole text, or nothing (a parse error is logged as "error: %s").
  static std::optional<IsfDictionary> getJSONDictonaryFromISF(std::string_view text);
  // Numbers the inputs that are not images ("KIVINDEX" from 1) and makes "INPUTS" an array.
  static void addKIVIndex(IsfDictionary& dictionary);
  // Counts the inputs by type: kTwoImageInputs, kAudioInput, kTooManyInputs or kLoaded.
  static IsfStatus getParameterInfo(const IsfDictionary& dictionary);
  // The GLSL body: the text after the first "*/".
  static std::string getGLSLcodeFromISF(std::string_view text);
  // The vertex file's path for a shader path: its extension replaced by "vs".
  static std::string vertexShaderPath(const std::string& shaderPath);
  // The text of the vertex file beside the shader, or nothing.
  static std::optional<std::string> getVertexShader(const std::string& shaderPath);
  // Whether an imported image named relative to the shader's folder is a regular file inside it.
  static bool isImportedImageReachable(const std::string& shaderPath, const std::string& relativePath);
  // Whether every value the engine reads has the kind and size it needs (see the .cpp).
  static bool headerShapeIsUsable(const IsfDictionary& header);

  // The GPU's texture units for a fragment shader; the render queue sets it once it knows.
  // 16 (the least any GL 3 implementation has) until then.
  static int32_t textureUnitLimit();
  static void setTextureUnitLimit(int32_t units);

 private:
  IsfStatus load();

  IsfDictionary ISFDict_ = IsfDictionary::object();
  std::string filePath_;
  Pictures pictures_;
  IsfStatus statusValue_ = IsfStatus::kLoaded;
};

}  // namespace tolvane
