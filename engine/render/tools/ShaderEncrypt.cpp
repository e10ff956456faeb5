// Build tool: encrypts one GLSL source into the engine's shader resource format.
//   tolvane_shader_encrypt KEY_FILE SOURCE OUTPUT
// KEY_FILE holds the key as 32 hexadecimal digits (the build tree's key file); the key is never
// printed. `#include "Name.glsl"` lines are expanded first, from SOURCE's folder (ShaderInclude.h).

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "engine/render/ShaderCrypto.h"
#include "engine/render/ShaderInclude.h"
#include "shared/text/Utf8.h"

namespace {

bool readFile(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s KEY_FILE SOURCE OUTPUT\n", argv[0]);
    return 2;
  }
  std::string keyText;
  if (!readFile(argv[1], keyText)) {
    std::fprintf(stderr, "%s: cannot read the key file %s\n", argv[0], argv[1]);
    return 1;
  }
  while (!keyText.empty() && std::isspace(static_cast<unsigned char>(keyText.back()))) keyText.pop_back();
  std::optional<tolvane::ShaderKey> key = tolvane::parseShaderKeyHex(keyText);
  if (!key) {
    std::fprintf(stderr, "%s: the key file %s does not hold 32 hexadecimal digits\n", argv[0], argv[1]);
    return 1;
  }
  std::string source;
  if (!readFile(argv[2], source)) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[2]);
    return 1;
  }
  const std::filesystem::path folder = std::filesystem::path(argv[2]).parent_path();
  std::string includeError;
  std::optional<std::string> expanded = tolvane::expandShaderIncludes(
      source,
      [&folder](const std::string& name) -> std::optional<std::string> {
        std::string text;
        if (!readFile(folder / name, text)) return std::nullopt;
        return text;
      },
      &includeError);
  if (!expanded) {
    std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[2], includeError.c_str());
    return 1;
  }
  source = std::move(*expanded);
  if (!tolvane::isValidUtf8(source)) {
    std::fprintf(stderr, "%s: %s is not UTF-8\n", argv[0], argv[2]);
    return 1;
  }
  const std::string bytes = tolvane::encryptShaderSource(*key, source);
  if (bytes.empty() && !source.empty()) {
    std::fprintf(stderr, "%s: encryption failed for %s\n", argv[0], argv[2]);
    return 1;
  }
  // Written beside the target and renamed, so a failed build never leaves half a resource.
  const std::filesystem::path output = argv[3];
  const std::filesystem::path temporary = output.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], temporary.c_str());
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, output, ec);
  if (ec) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], output.c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}
