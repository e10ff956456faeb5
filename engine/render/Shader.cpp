/*
 * Builds GL programs from GLSL text or decrypted resources and wraps each program's active
 * uniforms in typed uniform objects. A build runs compile, link and then makeUniforms, which reads
 * the active uniform slots and turns each one into an object through the GL-type table.
 * sharingProgram skips compiling and builds its uniform objects from slots that the caller
 * supplies. The uniform list lives under uniformsMutex_ and is handed out as shared pointers.
 * useProgramAndSendUniformValues binds the program and then pushes each object's value, and
 * destruction releases the program before blanking the objects' names.
 */
#include "engine/render/Shader.h"

#include <array>
#include <climits>

#include "engine/platform/Log.h"

namespace tolvane {

// ---- Uniform family ----

std::string Uniform::paramName() const {
  // The string is copied out under the lock, so a concurrent setParamName, such as the one the
  // Shader destructor makes, cannot change it mid-read.
  std::lock_guard lock(nameMutex_);
  return paramName_;
}

void Uniform::setParamName(std::string name) {
  std::lock_guard lock(nameMutex_);
  paramName_ = std::move(name);
}

namespace {

using UniformFactory = std::shared_ptr<Uniform> (*)(std::string, uint32_t);

// Each instantiation matches the UniformFactory signature, so the table can hold plain function
// pointers and stay constexpr.
template <typename T>
std::shared_ptr<Uniform> make(std::string name, uint32_t location) {
  return std::make_shared<T>(std::move(name), location);
}

struct UniformClassEntry {
  GLenum glType;
  UniformFactory factory;
};

// Which member of the family an active uniform's GL type gets; types not listed get none.
constexpr std::array kUniformClasses = {
    UniformClassEntry{GL_FLOAT, &make<Uniform1f>},
    UniformClassEntry{GL_FLOAT_VEC2, &make<Uniform2f>},
    UniformClassEntry{GL_FLOAT_VEC3, &make<Uniform3f>},
    UniformClassEntry{GL_FLOAT_VEC4, &make<Uniform4f>},
    UniformClassEntry{GL_INT, &make<Uniform1i>},
    UniformClassEntry{GL_BOOL, &make<Uniform1i>},
    UniformClassEntry{GL_FLOAT_MAT3, &make<UniformMatrix3fv>},
    UniformClassEntry{GL_FLOAT_MAT4, &make<UniformMatrix4fv>},
    UniformClassEntry{GL_SAMPLER_2D, &make<UniformSampler2D>},
    UniformClassEntry{GL_SAMPLER_2D_RECT, &make<UniformSampler2D>},
};

}  // namespace

// A linear scan where the first matching entry wins. GL_BOOL shares the int class, and both 2D
// sampler kinds share one class. Any other type gives nullptr, and callers drop it.
std::shared_ptr<Uniform> makeUniformForGLType(GLenum type, std::string name, uint32_t location) {
  for (const auto& entry : kUniformClasses)
    if (entry.glType == type) return entry.factory(std::move(name), location);
  return nullptr;
}

// ---- Shader ----

std::unique_ptr<Shader> Shader::initWithVertexShaderFileName(const std::string& vertexFileName,
                                                             const std::string& fragmentFileName,
                                                             const kivCrypto& crypto) {
  // If the vertex resource gives no text, the fragment resource is never read, and no GL work
  // starts until both texts exist.
  std::optional<std::string> vertex = crypto.decryptStringResource(vertexFileName);
  if (!vertex) return nullptr;
  std::optional<std::string> fragment = crypto.decryptStringResource(fragmentFileName);
  if (!fragment) return nullptr;
  return initWithVertexShaderSource(*vertex, *fragment);
}

std::unique_ptr<Shader> Shader::initWithVertexShaderSource(const std::string& vertexSource,
                                                           const std::string& fragmentSource) {
  auto shader = std::make_unique<Shader>();
  // makeUniforms queries the linked program, so it runs only after compile and link succeed; on
  // failure the unfinished Shader is destroyed here.
  if (!shader->compileAndLinkProgramWithVertexShader(vertexSource, fragmentSource)) return nullptr;
  shader->makeUniforms();
  return shader;
}

std::unique_ptr<Shader> Shader::sharingProgram(std::shared_ptr<const GLProgram> program,
                                               const std::vector<UniformSlot>& uniforms) {
  auto shader = std::make_unique<Shader>();
  // program() prefers sharedProgram_, so this Shader's own program_ stays empty and is never used.
  shader->sharedProgram_ = std::move(program);
  UniformList list;
  list.reserve(uniforms.size());
  for (const UniformSlot& slot : uniforms)
    if (auto uniform = makeUniformForGLType(slot.type, slot.name, slot.location)) list.push_back(std::move(uniform));
  shader->setUniforms(std::move(list));
  return shader;
}

Shader::~Shader() {
  // The program is released first; the names are blanked next, and initUniforms then drops this
  // Shader's references to the objects.
  tearDownGL();
  // Callers may still hold uniform objects; they see that the program is gone.
  for (auto& uniform : Uniforms()) uniform->setParamName(std::string());
  initUniforms();
}

bool Shader::compileAndLinkProgramWithVertexShader(const std::string& vertexSource,
                                                   const std::string& fragmentSource) {
  // Dropping any shared program makes program() report program_, the program built here.
  sharedProgram_.reset();
  program_ = GLProgram::generate();
  if (!program_) {
    logLine("Failed to create program: no GL context");
    return false;
  }
  GLShaderObject vertex;
  if (!compileShader(&vertex, GL_VERTEX_SHADER, vertexSource)) {
    logLine("Failed to compile vertex shader");
    program_.reset();
    return false;
  }
  GLShaderObject fragment;
  if (!compileShader(&fragment, GL_FRAGMENT_SHADER, fragmentSource)) {
    vertex.reset();
    logLine("Failed to compile fragment shader");
    program_.reset();
    return false;
  }
  // The stages are attached only after both have compiled, so a compile failure never leaves a
  // partly attached program.
  glAttachShader(program_.name(), vertex.name());
  glAttachShader(program_.name(), fragment.name());
  if (!linkProgram()) {
    // The name is logged before program_.reset(), so it identifies the program that failed to
    // link.
    LogFormat("Failed to link program: %d", static_cast<int>(program_.name()));
    vertex.reset();
    fragment.reset();
    program_.reset();
    return false;
  }
  // Detaching lets the shader objects be deleted at scope exit while the linked program keeps its
  // code.
  glDetachShader(program_.name(), vertex.name());
  glDetachShader(program_.name(), fragment.name());
  return true;  // the shader objects are deleted as they go out of scope
}

bool Shader::compileShader(GLShaderObject* shader, GLenum type, const std::string& source) {
  GLShaderObject object = GLShaderObject::generate(type);
  // An empty object means no program could be made, and a size above INT32_MAX cannot be passed as
  // the GLint length.
  if (!object || source.size() > static_cast<size_t>(INT32_MAX)) return false;
  const GLchar* text = source.c_str();
  // Passing an explicit length makes GL read exactly size() bytes instead of scanning for a
  // terminator.
  const GLint length = static_cast<GLint>(source.size());
  glShaderSource(object.name(), 1, &text, &length);
  glCompileShader(object.name());
  GLint status = GL_FALSE;
  glGetShaderiv(object.name(), GL_COMPILE_STATUS, &status);
  if (status != GL_TRUE) {
    *shader = GLShaderObject();
    return false;
  }
  *shader = std::move(object);
  return true;
}

bool Shader::linkProgram() {
  if (!program_) return false;
  glLinkProgram(program_.name());
  GLint status = GL_FALSE;
  glGetProgramiv(program_.name(), GL_LINK_STATUS, &status);
  return status == GL_TRUE;
}

bool Shader::validateProgram() {
  if (!program_) return false;
  glValidateProgram(program_.name());
  GLint logLength = 0;
  glGetProgramiv(program_.name(), GL_INFO_LOG_LENGTH, &logLength);
  // A length of 1 is only the terminating NUL, so only longer logs are printed.
  if (logLength > 1) {
    std::string log(static_cast<size_t>(logLength), '\0');
    glGetProgramInfoLog(program_.name(), logLength, nullptr, log.data());
    // Trims the string back to the first NUL, since the buffer was sized to include the
    // terminator.
    log.resize(std::char_traits<char>::length(log.c_str()));
    LogFormat("Program validate log:\n%s", log.c_str());
  }
  GLint status = GL_FALSE;
  glGetProgramiv(program_.name(), GL_VALIDATE_STATUS, &status);
  return status == GL_TRUE;
}

std::vector<Shader::UniformSlot> Shader::activeUniformSlots(GLuint program) {
  std::vector<UniformSlot> slots;
  // Name 0 is no program, so the result is empty without any GL query.
  if (program == 0) return slots;
  GLint count = 0;
  glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
  for (GLint index = 0; index < count; ++index) {
    char name[kUniformNameBufferBytes] = {};
    GLsizei length = 0;
    GLint size = 0;
    GLenum type = 0;
    glGetActiveUniform(program, static_cast<GLuint>(index), kUniformNameBufferBytes, &length, &size, &type, name);
    // A negative length is clamped to 0, which gives an empty name.
    std::string uniformName(name, static_cast<size_t>(std::max<GLsizei>(length, 0)));
    // Built-in state (gl_ModelViewProjectionMatrix, ...) is listed by Mesa but is not ours.
    if (uniformName.starts_with("gl_")) continue;
    // Arrays, whose size is above 1, get no slot.
    if (size != 1) continue;
    const GLint location = glGetUniformLocation(program, uniformName.c_str());
    // GL reports -1 for active uniforms that have no location; these are skipped.
    if (location < 0) continue;
    slots.push_back(UniformSlot{type, std::move(uniformName), static_cast<uint32_t>(location)});
  }
  return slots;
}

void Shader::makeUniforms() {
  UniformList list;
  for (const UniformSlot& slot : activeUniformSlots(program()))
    if (auto uniform = makeUniformForGLType(slot.type, slot.name, slot.location)) list.push_back(std::move(uniform));
  setUniforms(std::move(list));
}

void Shader::useProgramAndSendUniformValues() const {
  // With no current context the GL calls would have no target, so the call logs and returns
  // without binding.
  if (GLContext::current() == nullptr) {
    logLine("Shader: used without a current GL context");
    return;
  }
  glUseProgram(program());
  // The lock covers only the send loop. glUseProgram does not touch the list.
  std::lock_guard lock(uniformsMutex_);
  for (const auto& uniform : uniforms_) uniform->sendToGL();
}

std::shared_ptr<Uniform> Shader::findUniformByName(const std::string& name) const {
  std::lock_guard lock(uniformsMutex_);
  for (const auto& uniform : uniforms_)
    if (uniform->paramName() == name) return uniform;
  return nullptr;
}

Shader::UniformList Shader::Uniforms() const {
  std::lock_guard lock(uniformsMutex_);
  // Returns a copy of the pointer list, so callers can iterate without holding the lock.
  return uniforms_;
}

void Shader::setUniforms(UniformList uniforms) {
  std::lock_guard lock(uniformsMutex_);
  uniforms_ = std::move(uniforms);
}

}  // namespace tolvane
