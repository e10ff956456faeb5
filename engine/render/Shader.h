#pragma once
// Shader: a linked GL program with one uniform object per active uniform of a supported type
// and array size 1, in GL's active-uniform order (built-in "gl_" uniforms and uniforms without a
// location are left out).
//
// Threads: made, used and let go on a thread whose engine context is current (the render queue,
// or whichever thread builds effect chains). The uniform list accessors are atomic; values set
// on the uniform objects reach GL at the next useProgramAndSendUniformValues().
// Failures: a missing resource logs one line and makes no Shader; a stage that does not compile
// logs "Failed to compile vertex shader" / "Failed to compile fragment shader"; a link failure
// logs "Failed to link program: %d".
//
// A Shader either owns its program or shares one with other Shaders (ProgramCache.h): each has
// its own uniform objects, and every use sends all of their values, so Shaders sharing a program
// never see one another's values.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/render/GLObjects.h"
#include "engine/render/KivCrypto.h"
#include "engine/render/Uniform.h"

namespace tolvane {

class Shader {
 public:
  using UniformList = std::vector<std::shared_ptr<Uniform>>;

  // Decrypts the two resources (file names with extension), builds the program and its uniform
  // objects; nullptr when a resource gives no text or building fails.
  static std::unique_ptr<Shader> initWithVertexShaderFileName(const std::string& vertexFileName,
                                                              const std::string& fragmentFileName,
                                                              const kivCrypto& crypto = kivCrypto());
  // The same from GLSL texts (effect chains' generated programs).
  static std::unique_ptr<Shader> initWithVertexShaderSource(const std::string& vertexSource,
                                                            const std::string& fragmentSource);
  // A Shader over a program that others share (never deleted by this Shader), with uniform
  // objects of its own made from the program's active uniforms as `uniforms` lists them.
  struct UniformSlot {
    GLenum type = 0;
    std::string name;
    uint32_t location = 0;
  };
  static std::unique_ptr<Shader> sharingProgram(std::shared_ptr<const GLProgram> program,
                                                const std::vector<UniformSlot>& uniforms);
  // The active uniforms makeUniforms() keeps (see the header), read from a linked program.
  static std::vector<UniformSlot> activeUniformSlots(GLuint program);

  // An empty shader (no program, no uniforms).
  Shader() = default;
  // Deletes the program (tearDownGL) and clears every uniform object's name.
  ~Shader();
  Shader(const Shader&) = delete;
  Shader& operator=(const Shader&) = delete;

  // Creates the program, compiles both stages, links; on failure logs and leaves program() 0.
  bool compileAndLinkProgramWithVertexShader(const std::string& vertexSource,
                                             const std::string& fragmentSource);
  // Compiles one stage into *shader; false (and *shader empty) when it does not compile.
  bool compileShader(GLShaderObject* shader, GLenum type, const std::string& source);
  bool linkProgram();
  // Logs GL's validation log ("Program validate log:\n%s") when there is one.
  bool validateProgram();
  // Rebuilds the uniform list from the linked program.
  void makeUniforms();
  void initUniforms() { setUniforms({}); }

  // glUseProgram, then every uniform object's sendToGL in list order.
  void useProgramAndSendUniformValues() const;
  // The first uniform object with this exact name, or nullptr.
  std::shared_ptr<Uniform> findUniformByName(const std::string& name) const;
  // findUniformByName cast to a member of the family (nullptr when the class differs).
  template <typename T>
  std::shared_ptr<T> findUniform(const std::string& name) const {
    return std::dynamic_pointer_cast<T>(findUniformByName(name));
  }
  void printUniformData() const {}
  // Deletes the program (deferred when its context is not current here); a shared program is
  // only let go.
  void tearDownGL() {
    program_.reset();
    sharedProgram_.reset();
  }

  GLuint program() const { return sharedProgram_ ? sharedProgram_->name() : program_.name(); }
  void setProgram(GLProgram program) {
    sharedProgram_.reset();
    program_ = std::move(program);
  }
  // Hands the program this Shader owns to the caller (ProgramCache); the Shader keeps none.
  GLProgram takeProgram() { return std::move(program_); }
  // Whether the program is shared (made by sharingProgram).
  bool sharesProgram() const { return sharedProgram_ != nullptr; }
  UniformList Uniforms() const;
  void setUniforms(UniformList uniforms);

  // makeUniforms reads names into a buffer of this many bytes (at most 198 characters).
  static constexpr GLsizei kUniformNameBufferBytes = 199;

 private:
  GLProgram program_;
  std::shared_ptr<const GLProgram> sharedProgram_;
  mutable std::mutex uniformsMutex_;
  UniformList uniforms_;
};

}  // namespace tolvane
