/*
 * Reads encrypted shader resources from disk with size and name checks, then hands the bytes to
 * the decryption routines of ShaderCrypto.h. readWholeFile serves both public methods. Each
 * failure writes one log line with its reason and returns nullopt.
 */
#include "engine/render/KivCrypto.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "engine/platform/Log.h"
#include "tolvane_generated/ShaderBuildKey.h"

namespace tolvane {
namespace {

enum class ReadResult { kOk, kMissing, kTooLarge, kUnreadable };

ReadResult readWholeFile(const std::filesystem::path& path, std::string& out) {
  std::error_code ec;
  // Directories and missing paths are both reported as not found. The size is checked before any
  // byte is read, so an oversized file is never loaded.
  if (!std::filesystem::is_regular_file(path, ec)) return ReadResult::kMissing;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return ReadResult::kUnreadable;
  if (size > kivCrypto::kMaxResourceBytes) return ReadResult::kTooLarge;
  std::ifstream in(path, std::ios::binary);
  if (!in) return ReadResult::kUnreadable;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Only a hard stream error (badbit) counts as unreadable.
  return in.bad() ? ReadResult::kUnreadable : ReadResult::kOk;
}

const char* describe(ReadResult result) {
  switch (result) {
    case ReadResult::kOk: return "ok";
    case ReadResult::kMissing: return "not found";
    case ReadResult::kTooLarge: return "too large";
    case ReadResult::kUnreadable: return "unreadable";
  }
  // Reached only for a value outside the enumerators.
  return "unreadable";
}

// A resource name is a plain file name: no folders, nothing that leaves the resource folder.
bool isPlainFileName(const std::string& name) {
  // Rejecting '/' also rejects absolute names, which operator/ would otherwise let replace the
  // resource folder. A NUL would cut the name short for C APIs.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

kivCrypto::kivCrypto() : key_(generated::kShaderBuildKey), resourceDirectory_(defaultResourceDirectory()) {}

kivCrypto::kivCrypto(const ShaderKey& key, std::filesystem::path resourceDirectory)
    : key_(key), resourceDirectory_(std::move(resourceDirectory)) {}

std::filesystem::path kivCrypto::defaultResourceDirectory() {
  // An empty variable counts as unset.
  if (const char* dir = std::getenv("TOLVANE_RESOURCE_DIR"); dir != nullptr && *dir != '\0')
    return dir;
  std::error_code ec;
  // This lookup depends on /proc. If it fails, or no "resources" folder sits beside the
  // executable, the build tree's folder is used.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path beside = exe.parent_path() / "resources";
    if (std::filesystem::is_directory(beside, ec)) return beside;
  }
  return generated::kBuildResourceDirectory;
}

std::optional<std::string> kivCrypto::decryptFile(const std::filesystem::path& path) const {
  std::string bytes;
  ReadResult result = readWholeFile(path, bytes);
  if (result != ReadResult::kOk) {
    LogFormat("Shader resource %s: %s", path.c_str(), describe(result));
    return std::nullopt;
  }
  std::optional<std::string> plaintext = aesDecryptNoPadding(key_, bytes);
  if (!plaintext)
    LogFormat("Shader resource %s: cannot be decrypted (length %zu)", path.c_str(), bytes.size());
  return plaintext;
}

std::optional<std::string> kivCrypto::decryptStringResource(const std::string& fileName) const {
  if (!isPlainFileName(fileName)) {
    LogFormat("Shader resource \"%s\": not a resource name", fileName.c_str());
    return std::nullopt;
  }
  // The join happens only after the name check, so the path stays one level inside
  // resourceDirectory_.
  const std::filesystem::path path = resourceDirectory_ / fileName;
  std::string bytes;
  ReadResult result = readWholeFile(path, bytes);
  if (result != ReadResult::kOk) {
    LogFormat("Shader resource \"%s\": %s in %s", fileName.c_str(), describe(result),
              resourceDirectory_.c_str());
    return std::nullopt;
  }
  const char* reason = nullptr;
  std::optional<std::string> source = decryptShaderSource(key_, bytes, &reason);
  // A null reason is logged as "unreadable".
  if (!source) LogFormat("Shader resource \"%s\": %s", fileName.c_str(), reason ? reason : "unreadable");
  return source;
}

}  // namespace tolvane
