/*
 * Loads an ISF shader file into a dictionary and checks it step by step, returning a status at the
 * first failure. load reads the file under a size cap, requires UTF-8, and takes the JSON header
 * from the first comment block. It then checks the header's shape, numbers the inputs that are not
 * images, records the path and checks the input counts and types. After that it attaches the
 * fragment code and an optional ".vs" vertex shader, requires every imported image to be
 * reachable, checks the texture units needed, and decodes images when asked. The texture-unit
 * limit is one process-wide value, 16 until setTextureUnitLimit gives another.
 */
#include "engine/effects/isf/ISFShaderTools.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <vector>

#include "engine/effects/isf/IsfPictures.h"
#include "engine/platform/BoundedFiles.h"
#include "engine/platform/Log.h"
#include "shared/text/Utf8.h"

namespace tolvane {

namespace {

// Shared by every loader. Relaxed order is enough because it is a single independent number.
std::atomic<int32_t> gTextureUnitLimit{16};

// Lines of a text cut at every line terminator: U+000A to U+000D, U+0085, U+2028, U+2029.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t terminator = 0;
    // Covers LF, VT, FF and CR, so "a\r\nb" splits into "a", "" and "b".
    if (c >= 0x0A && c <= 0x0D) {
      terminator = 1;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      terminator = 2;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      terminator = 3;
    }
    if (terminator == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += terminator;
    start = i;
  }
  // The tail is always added, so an empty text gives one empty line.
  lines.push_back(text.substr(start));
  return lines;
}

void removeAll(std::string& line, std::string_view what) {
  // The search resumes at the erase point, where the joined text may hold a new match.
  for (size_t at = line.find(what); at != std::string::npos; at = line.find(what, at)) line.erase(at, what.size());
}

// The deepest nesting of arrays and objects in a JSON text (strings skipped), so that a header
// nested beyond reason is refused before a recursive parser meets it.
int jsonDepth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      // Stray closers can drive depth below zero; only the deepest level reached is returned.
      --depth;
    }
  }
  return deepest;
}

// An absent key is accepted by this helper and the two below it.
bool isScalarOrAbsent(const IsfDictionary& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_primitive();
}

bool isSizeOrAbsent(const IsfDictionary& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_string() || it->is_number();
}

bool isTextOrAbsent(const IsfDictionary& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_string();
}

}  // namespace

int32_t ISFShaderTools::textureUnitLimit() { return gTextureUnitLimit.load(std::memory_order_relaxed); }

void ISFShaderTools::setTextureUnitLimit(int32_t units) {
  // A non-positive count keeps the previous limit.
  if (units > 0) gTextureUnitLimit.store(units, std::memory_order_relaxed);
}

ISFShaderTools::ISFShaderTools(std::string filePath, Pictures pictures)
    : filePath_(std::move(filePath)), pictures_(pictures) {
  statusValue_ = load();
}

IsfStatus ISFShaderTools::load() {
  std::string text;
  switch (readRegularFile(filePath_, kMaxFileBytes, text)) {
    case FileReadOutcome::kRead: break;
    case FileReadOutcome::kMissing:
    // A missing file or a folder is reported without a log line.
    case FileReadOutcome::kFolder: return IsfStatus::kMissing;
    case FileReadOutcome::kTooLarge:
      LogFormat("ISF file larger than %zu bytes: %s", kMaxFileBytes, filePath_.c_str());
      return IsfStatus::kUnreadable;
    case FileReadOutcome::kNotRegular:
      LogFormat("ISF path is not a regular file: %s", filePath_.c_str());
      return IsfStatus::kUnreadable;
    case FileReadOutcome::kUnreadable: return IsfStatus::kUnreadable;
  }
  // Invalid UTF-8 is reported as a missing header.
  if (!isValidUtf8(text)) return IsfStatus::kNoHeader;
  auto header = getJSONDictonaryFromISF(text);
  if (!header) return IsfStatus::kNoHeader;
  if (!headerShapeIsUsable(*header)) {
    LogFormat("ISF header has values of the wrong kind or size: %s", filePath_.c_str());
    return IsfStatus::kNoHeader;
  }
  ISFDict_ = std::move(*header);
  addKIVIndex(ISFDict_);
  ISFDict_[kISFFilePath] = filePath_;

  // addKIVIndex has turned "INPUTS" into an array, so an absent list counts as no inputs.
  if (IsfStatus inputs = getParameterInfo(ISFDict_); inputs != IsfStatus::kLoaded) return inputs;
  for (const auto& input : ISFDict_["INPUTS"]) {
    // headerShapeIsUsable has already required each input to be an object with string NAME and
    // TYPE, so these get_ref calls find strings.
    if (!findIsfInputType(input["TYPE"].get_ref<const std::string&>())) {
      LogFormat("ISF input \"%s\" has an unknown type", input["NAME"].get_ref<const std::string&>().c_str());
      return IsfStatus::kNoHeader;
    }
  }

  ISFDict_[kISFJSONFragmentRaw] = getGLSLcodeFromISF(text);
  if (auto vertex = getVertexShader(filePath_)) ISFDict_[kISFJSONVertexRaw] = std::move(*vertex);

  auto imported = ISFDict_.find("IMPORTED");
  if (imported != ISFDict_.end() && (imported->is_object() || imported->is_array())) {
    bool allReachable = true;
    for (const auto& entry : *imported) {
      auto path = entry.is_object() ? entry.find("PATH") : entry.end();
      // Every entry must be an object with a string PATH. Entries are still shape-checked after
      // one has proved unreachable, so a malformed entry wins over an unreachable one.
      if (!entry.is_object() || path == entry.end() || !path->is_string()) return IsfStatus::kNoHeader;
      if (allReachable && !isImportedImageReachable(filePath_, path->get<std::string>())) allReachable = false;
    }
    if (!allReachable) return IsfStatus::kImageUnreachable;
  }

  const IsfPassPlan plan = isfPassPlan(ISFDict_);
  if (plan.textureUnitsNeeded() > textureUnitLimit()) {
    LogFormat("ISF file needs %d texture units, the GPU has %d: %s", plan.textureUnitsNeeded(), textureUnitLimit(),
              filePath_.c_str());
    return IsfStatus::kTooManyTextures;
  }
  // The images are decoded off the render queue: the plane only uploads them.
  if (pictures_ == Pictures::kDecode) decodeIsfPictures(ISFDict_);
  return IsfStatus::kLoaded;
}

std::optional<IsfDictionary> ISFShaderTools::getJSONDictonaryFromISF(std::string_view text) {
  const auto lines = splitLines(text);
  size_t start = 0;
  std::optional<size_t> end;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("/*") != std::string_view::npos) start = i;
    if (lines[i].find("*/") != std::string_view::npos) {
      end = i;
      break;
    }
  }
  if (!end) return std::nullopt;
  std::string json;
  for (size_t i = start; i <= *end; ++i) {
    std::string line(lines[i]);
    removeAll(line, "/*");
    removeAll(line, "*/");
    // Lines are rejoined with '\r', which JSON reads as whitespace.
    if (i > start) json += '\r';
    json += line;
  }
  // The depth is checked before parsing so that the recursive parser never meets deep nesting.
  if (jsonDepth(json) > kMaxJsonDepth) {
    LogFormat("error: ISF header nested deeper than %d levels", kMaxJsonDepth);
    return std::nullopt;
  }
  try {
    auto header = IsfDictionary::parse(json);
    // A header that parses to something other than an object is refused.
    if (!header.is_object()) return std::nullopt;
    return header;
  } catch (const nlohmann::json::exception& e) {
    LogFormat("error: %s", e.what());
    return std::nullopt;
  }
}

bool ISFShaderTools::headerShapeIsUsable(const IsfDictionary& header) {
  if (!header.is_object()) return false;
  if (auto inputs = header.find("INPUTS"); inputs != header.end()) {
    if (!inputs->is_array() || inputs->size() > kMaxInputs) return false;
    for (const auto& input : *inputs) {
      if (!input.is_object()) return false;
      auto name = input.find("NAME");
      auto type = input.find("TYPE");
      // NAME must be a non-empty string, and TYPE must be a string.
      if (name == input.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return false;
      if (type == input.end() || !type->is_string()) return false;
    }
  }
  if (auto passes = header.find("PASSES"); passes != header.end()) {
    if (!passes->is_array() || passes->size() > kMaxPasses) return false;
    for (const auto& pass : *passes) {
      if (!pass.is_object()) return false;
      if (!isTextOrAbsent(pass, "TARGET") || !isSizeOrAbsent(pass, "WIDTH") || !isSizeOrAbsent(pass, "HEIGHT") ||
          !isSizeOrAbsent(pass, "WIDTH:") || !isSizeOrAbsent(pass, "HEIGHT:") || !isScalarOrAbsent(pass, "PERSISTENT") ||
          !isScalarOrAbsent(pass, "FLOAT"))
        return false;
    }
  }
  if (auto names = header.find("PERSISTENT_BUFFERS"); names != header.end()) {
    if (names->is_array()) {
      if (names->size() > kMaxPersistentNames) return false;
      for (const auto& name : *names)
        if (!name.is_string()) return false;
    } else if (names->is_object()) {
      if (names->size() > kMaxPersistentNames) return false;
      for (const auto& [name, buffer] : names->items()) {
        // In the object form, entries that are not objects are skipped.
        if (!buffer.is_object()) continue;
        if (!isSizeOrAbsent(buffer, "WIDTH") || !isSizeOrAbsent(buffer, "HEIGHT") || !isScalarOrAbsent(buffer, "FLOAT"))
          return false;
      }
    } else {
      return false;
    }
  }
  if (auto imported = header.find("IMPORTED"); imported != header.end()) {
    // The count cap applies only to arrays and objects; other kinds pass here and are ignored by
    // load.
    if ((imported->is_array() || imported->is_object()) && imported->size() > kMaxImported) return false;
    if (imported->is_array() || imported->is_object())
      for (const auto& entry : *imported)
        if (entry.is_object() && !isTextOrAbsent(entry, "NAME")) return false;
  }
  return true;
}

void ISFShaderTools::addKIVIndex(IsfDictionary& dictionary) {
  IsfDictionary numbered = IsfDictionary::array();
  auto inputs = dictionary.find("INPUTS");
  if (inputs != dictionary.end() && inputs->is_array()) {
    // Numbering starts at 1. Image inputs and entries that are not objects are kept but left
    // unnumbered.
    int32_t counter = 1;
    for (const auto& input : *inputs) {
      IsfDictionary copy = input;
      auto type = input.is_object() ? input.find("TYPE") : input.end();
      const bool image = type != input.end() && type->is_string() && type->get_ref<const std::string&>() == "image";
      if (copy.is_object() && !image) copy[kKIVINDEX] = counter++;
      numbered.push_back(std::move(copy));
    }
  }
  // "INPUTS" is always replaced, so an absent or non-array list becomes an empty array.
  dictionary["INPUTS"] = std::move(numbered);
}

IsfStatus ISFShaderTools::getParameterInfo(const IsfDictionary& dictionary) {
  auto inputs = dictionary.find("INPUTS");
  auto countOf = [&](std::string_view typeName) {
    int32_t n = 0;
    if (inputs == dictionary.end() || !inputs->is_array()) return n;
    for (const auto& input : *inputs) {
      auto type = input.is_object() ? input.find("TYPE") : input.end();
      if (type != input.end() && type->is_string() && type->get_ref<const std::string&>() == typeName) ++n;
    }
    return n;
  };
  // At most one image input is allowed, audio inputs are refused, and each valued type is capped
  // by its own limit.
  if (countOf("image") > 1) return IsfStatus::kTwoImageInputs;
  if (countOf("audio") > 0 || countOf("audioFFT") > 0) return IsfStatus::kAudioInput;
  for (std::string_view type : {"float", "long", "bool", "point2D", "event", "color"})
    if (countOf(type) > findIsfInputType(type)->limit) return IsfStatus::kTooManyInputs;
  return IsfStatus::kLoaded;
}

std::string ISFShaderTools::getGLSLcodeFromISF(std::string_view text) {
  size_t end = text.find("*/");
  return end == std::string_view::npos ? std::string() : std::string(text.substr(end + 2));
}

std::string ISFShaderTools::vertexShaderPath(const std::string& shaderPath) {
  std::filesystem::path path(shaderPath);
  // "dir/a.fs" becomes "dir/a.vs", and a name without an extension gets ".vs" appended.
  path.replace_extension("vs");
  return path.string();
}

std::optional<std::string> ISFShaderTools::getVertexShader(const std::string& shaderPath) {
  std::string text;
  switch (readRegularFile(vertexShaderPath(shaderPath), kMaxFileBytes, text)) {
    case FileReadOutcome::kRead: break;
    // Only a folder is logged; other failures mean no vertex shader.
    case FileReadOutcome::kFolder: logLine("not a valid filename"); return std::nullopt;
    default: return std::nullopt;
  }
  if (!isValidUtf8(text)) return std::nullopt;
  return text;
}

bool ISFShaderTools::isImportedImageReachable(const std::string& shaderPath, const std::string& relativePath) {
  const std::string folder = std::filesystem::path(shaderPath).parent_path().string();
  // A bare file name has an empty parent, so the current folder "." is used.
  return resolveFileInsideFolder(folder.empty() ? "." : folder, relativePath).has_value();
}

}  // namespace tolvane
