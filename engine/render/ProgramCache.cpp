/*
 * Builds GL programs from vertex and fragment texts and keeps them in a process-wide map, guarded
 * by one lock and keyed by both texts. A second request for the same pair gets a new Shader over
 * the program already linked, with no new compile. A miss runs the caller's builder under the lock
 * and caches its program or its failure. It also puts the key at the front of a recently-asked
 * list, and every request then evicts idle entries from the back of that list.
 */
#include "engine/render/ProgramCache.h"

#include <climits>

#include "engine/platform/Log.h"

namespace tolvane {

namespace {

// A reported length of 0 or 1 holds at most the terminating NUL, so it gives an empty string.
// Otherwise the text is cut at its first NUL so no terminator is returned.
std::string infoLog(GLuint object, bool program) {
  GLint length = 0;
  if (program)
    glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length);
  else
    glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
  if (length <= 1) return std::string();
  std::string log(static_cast<size_t>(length), '\0');
  if (program)
    glGetProgramInfoLog(object, length, nullptr, log.data());
  else
    glGetShaderInfoLog(object, length, nullptr, log.data());
  log.resize(std::char_traits<char>::length(log.c_str()));
  return log;
}

// The first line of a compiler log that says what is wrong.
std::string firstErrorLine(const std::string& log) {
  // Example: for the lines "0:1(5): warning: x" and "0:3(12): error: y" the warning is kept only
  // as a fallback and the second line is returned. A log with no "error" line gives its first
  // non-empty line.
  size_t start = 0;
  std::string first;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    std::string line = log.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (first.empty() && !line.empty()) first = line;
    if (line.find("error") != std::string::npos) return line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return first.empty() ? std::string("no compiler message") : first;
}

// On failure the shader object stays in `object`, so the caller's GLShaderObject holds it either
// way. Texts longer than INT32_MAX are refused because glShaderSource takes the length as a GLint.
bool compileStage(GLShaderObject& object, GLenum type, const std::string& source, std::string& error) {
  object = GLShaderObject::generate(type);
  if (!object || source.size() > static_cast<size_t>(INT32_MAX)) {
    error = "no GL context";
    return false;
  }
  const GLchar* text = source.c_str();
  const auto length = static_cast<GLint>(source.size());
  glShaderSource(object.name(), 1, &text, &length);
  glCompileShader(object.name());
  GLint status = GL_FALSE;
  glGetShaderiv(object.name(), GL_COMPILE_STATUS, &status);
  if (status == GL_TRUE) return true;
  error = (type == GL_VERTEX_SHADER ? "vertex: " : "fragment: ") + firstErrorLine(infoLog(object.name(), false));
  return false;
}

// The key of two texts: the vertex text's length first, so no pair of texts shares a key.
std::string keyOf(const std::string& vertexSource, const std::string& fragmentSource) {
  // Example: vertex "ab" with fragment "c" gives "2:abc", while vertex "a" with fragment "bc"
  // gives "1:abc".
  std::string key = std::to_string(vertexSource.size());
  key.reserve(key.size() + 1 + vertexSource.size() + fragmentSource.size());
  key += ':';
  key += vertexSource;
  key += fragmentSource;
  return key;
}

}  // namespace

ProgramCache& ProgramCache::shared() {
  static ProgramCache* cache = new ProgramCache;  // never destroyed: programs may outlive static teardown
  return *cache;
}

ProgramCache::Built ProgramCache::compileAndLink(const std::string& vertexSource, const std::string& fragmentSource) {
  Built built;
  GLShaderObject vs, fs;
  if (!compileStage(vs, GL_VERTEX_SHADER, vertexSource, built.error) ||
      !compileStage(fs, GL_FRAGMENT_SHADER, fragmentSource, built.error))
    return built;
  GLProgram program = GLProgram::generate();
  if (!program) {
    built.error = "no GL context";
    return built;
  }
  glAttachShader(program.name(), vs.name());
  glAttachShader(program.name(), fs.name());
  glLinkProgram(program.name());
  GLint status = GL_FALSE;
  glGetProgramiv(program.name(), GL_LINK_STATUS, &status);
  // The shaders are detached once the link status has been read. The linked program works without
  // them, and the shader objects are no longer attached when vs and fs go out of scope.
  glDetachShader(program.name(), vs.name());
  glDetachShader(program.name(), fs.name());
  if (status != GL_TRUE) {
    built.error = "link: " + firstErrorLine(infoLog(program.name(), true));
    return built;
  }
  built.program = std::move(program);
  return built;
}

std::shared_ptr<Shader> ProgramCache::shaderFor(const std::string& vertexSource, const std::string& fragmentSource) {
  return shaderFor(vertexSource, fragmentSource, std::string_view(), [&] {
    Built built;
    Shader shader;
    // Shader's build logs what failed in its own words; the cache adds no line of its own.
    if (shader.compileAndLinkProgramWithVertexShader(vertexSource, fragmentSource))
      built.program = shader.takeProgram();
    return built;
  });
}

std::shared_ptr<Shader> ProgramCache::shaderFor(const std::string& vertexSource, const std::string& fragmentSource,
                                                std::string_view label, const Builder& build) {
  // The lock also covers the build. Two threads asking for the same new texts therefore build
  // once, and the second finds the entry.
  std::lock_guard lock(mutex_);
  std::string key = keyOf(vertexSource, fragmentSource);
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    Built built = build();
    // This also counts builds that failed.
    ++builds_;
    Entry entry;
    if (built.program) {
      entry.uniforms = Shader::activeUniformSlots(built.program.name());
      entry.program = std::make_shared<const GLProgram>(std::move(built.program));
    } else if (!label.empty() || !built.error.empty()) {
      LogFormat("%.*s: %s", static_cast<int>(label.size()), label.data(),
                built.error.empty() ? "does not build" : built.error.c_str());
    }
    found = entries_.emplace(std::move(key), std::move(entry)).first;
    // The list holds a pointer to the map's own key, which stays valid across rehashing until the
    // entry is erased.
    recent_.push_front(&found->first);
    found->second.recent = recent_.begin();
  } else {
    touch(found->second);
  }
  std::shared_ptr<Shader> shader;
  if (found->second.program) shader = Shader::sharingProgram(found->second.program, found->second.uniforms);
  // Eviction runs after the Shader is made, so the entry just returned counts as in use. A failed
  // entry is idle, but it stands at the front and goes last.
  evictIdleLocked();
  return shader;
}

void ProgramCache::touch(Entry& entry) { recent_.splice(recent_.begin(), recent_, entry.recent); }

void ProgramCache::evictIdleLocked() {
  size_t idleCount = 0;
  for (const auto& [key, entry] : entries_) idleCount += idle(entry) ? 1 : 0;
  // From the least recently asked for: idle entries go until kMaxIdleEntries remain.
  for (auto it = recent_.end(); idleCount > kMaxIdleEntries && it != recent_.begin();) {
    --it;
    auto entry = entries_.find(**it);
    if (!idle(entry->second)) continue;
    // erase returns the following element, so the next decrement lands on the element before the
    // erased one. Example: with 66 idle entries, the two idle ones nearest the back go, and
    // entries in use are skipped.
    it = recent_.erase(it);
    entries_.erase(entry);
    --idleCount;
  }
}

size_t ProgramCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

uint64_t ProgramCache::builds() const {
  std::lock_guard lock(mutex_);
  return builds_;
}

}  // namespace tolvane
