#pragma once
// kivCrypto: turns the engine's encrypted shader resources back into GLSL text (format in
// ShaderCrypto.h). The engine's key is a build setting (TOLVANE_SHADER_KEY, or a random key kept
// in the build tree); tests make a kivCrypto with a key and a folder of their own.
//
// Resources are found by their full file name ("noTransform.vert") in one folder: the one given,
// else $TOLVANE_RESOURCE_DIR, else "resources" beside the executable, else the build tree's
// resource folder. Thread-safe (no mutable state). Failures log one line and return nullopt.

#include <filesystem>
#include <optional>
#include <string>

#include "engine/render/ShaderCrypto.h"

namespace tolvane {

class kivCrypto {
 public:
  // The build's key and the default resource folder.
  kivCrypto();
  kivCrypto(const ShaderKey& key, std::filesystem::path resourceDirectory);

  // The decrypted bytes of the whole file (as long as the file); nullopt when the file cannot be
  // read or its length is not a multiple of 16.
  std::optional<std::string> decryptFile(const std::filesystem::path& path) const;
  // The GLSL text of a resource, by file name with extension; nullopt when the resource is
  // missing or is not a resource encrypted with this key.
  std::optional<std::string> decryptStringResource(const std::string& fileName) const;

  const std::filesystem::path& resourceDirectory() const { return resourceDirectory_; }
  // The folder the engine reads its resources from (see above).
  static std::filesystem::path defaultResourceDirectory();

  // Resource files larger than this are refused (shader sources are a few KiB).
  static constexpr uintmax_t kMaxResourceBytes = 4u << 20;

 private:
  ShaderKey key_;
  std::filesystem::path resourceDirectory_;
};

}  // namespace tolvane
