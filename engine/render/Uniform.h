#pragma once
// The uniform objects of a Shader: each holds one uniform's name, location and current value
// and sends that value to GL when its program is used (Shader::useProgramAndSendUniformValues).
//
// Values may be set from any thread; the accessors copy whole values under a small lock, so a
// value is never seen half-written. sendToGL() runs on the thread whose context is current.
// The "noGL" members hold a value that lives only on the processor side (a parameter no GL
// uniform carries, or a stand-in for a uniform a program lacks): they never upload and their
// location is always kNoLocation.

#include <epoxy/gl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <glm/glm.hpp>

namespace tolvane {

class Uniform {
 public:
  static constexpr uint32_t kNoLocation = 0xFFFFFFFFu;

  explicit Uniform(uint32_t location = kNoLocation) : location_(location) {}
  Uniform(std::string name, uint32_t location) : location_(location), paramName_(std::move(name)) {}
  virtual ~Uniform() = default;
  Uniform(const Uniform&) = delete;
  Uniform& operator=(const Uniform&) = delete;

  // Uploads the value to `location` of the program in use. Base: nothing.
  virtual void sendToGL() const {}

  uint32_t location() const { return location_; }
  virtual void setLocation(uint32_t location) { location_ = location; }
  int64_t type() const { return type_; }
  void setType(int64_t type) { type_ = type; }
  std::string paramName() const;
  void setParamName(std::string name);

 protected:
  GLint glLocation() const { return static_cast<GLint>(location_); }
  uint32_t location_;
  int64_t type_ = 0;

 private:
  mutable std::mutex nameMutex_;
  std::string paramName_;
};

// A uniform with a value of type T.
template <typename T>
class UniformValue : public Uniform {
 public:
  UniformValue(std::string name, uint32_t location, T initial)
      : Uniform(std::move(name), location), data_(initial) {}
  T data() const {
    std::lock_guard lock(valueMutex_);
    return data_;
  }
  void setData(const T& value) {
    std::lock_guard lock(valueMutex_);
    data_ = value;
  }

 private:
  mutable std::mutex valueMutex_;
  T data_;
};

// Kind tags (Uniform::type); nothing reads them.
enum UniformTypeTag : int64_t {
  kUniformTagBase = 0,
  kUniformTag1f = 1,
  kUniformTag2f = 2,
  kUniformTag3f = 3,
  kUniformTag4f = 4,
  kUniformTag1i = 5,
  kUniformTagMatrix3fv = 6,
  kUniformTagMatrix4fv = 7,
  kUniformTagSampler2D = 8,
  kUniformTag1fnoGL = 9,
  kUniformTag4fnoGL = 10,
};

class Uniform1f : public UniformValue<float> {
 public:
  Uniform1f(std::string name, uint32_t location) : UniformValue(std::move(name), location, 0.0f) {
    type_ = kUniformTag1f;
  }
  void sendToGL() const override { glUniform1f(glLocation(), data()); }

 protected:
  Uniform1f(std::string name, uint32_t location, float initial)
      : UniformValue(std::move(name), location, initial) {}
};

class Uniform2f : public UniformValue<glm::vec2> {
 public:
  Uniform2f(std::string name, uint32_t location) : UniformValue(std::move(name), location, glm::vec2(0.0f)) {
    type_ = kUniformTag2f;
  }
  void sendToGL() const override {
    glm::vec2 v = data();
    glUniform2f(glLocation(), v.x, v.y);
  }
};

class Uniform3f : public UniformValue<glm::vec3> {
 public:
  Uniform3f(std::string name, uint32_t location) : UniformValue(std::move(name), location, glm::vec3(0.0f)) {
    type_ = kUniformTag3f;
  }
  void sendToGL() const override {
    glm::vec3 v = data();
    glUniform3f(glLocation(), v.x, v.y, v.z);
  }
};

class Uniform4f : public UniformValue<glm::vec4> {
 public:
  Uniform4f(std::string name, uint32_t location) : UniformValue(std::move(name), location, glm::vec4(0.0f)) {
    type_ = kUniformTag4f;
  }
  void sendToGL() const override {
    glm::vec4 v = data();
    glUniform4f(glLocation(), v.x, v.y, v.z, v.w);
  }

 protected:
  Uniform4f(std::string name, uint32_t location, glm::vec4 initial)
      : UniformValue(std::move(name), location, initial) {}
};

class Uniform1i : public UniformValue<int32_t> {
 public:
  Uniform1i(std::string name, uint32_t location) : UniformValue(std::move(name), location, 0) {
    type_ = kUniformTag1i;
  }
  void sendToGL() const override { glUniform1i(glLocation(), data()); }
};

class UniformMatrix3fv : public UniformValue<glm::mat3> {
 public:
  UniformMatrix3fv(std::string name, uint32_t location)
      : UniformValue(std::move(name), location, glm::mat3(1.0f)) {
    type_ = kUniformTagMatrix3fv;
  }
  void sendToGL() const override {
    glm::mat3 m = data();
    glUniformMatrix3fv(glLocation(), 1, GL_FALSE, &m[0][0]);
  }
};

class UniformMatrix4fv : public UniformValue<glm::mat4> {
 public:
  UniformMatrix4fv(std::string name, uint32_t location)
      : UniformValue(std::move(name), location, glm::mat4(1.0f)) {
    type_ = kUniformTagMatrix4fv;
  }
  void sendToGL() const override {
    glm::mat4 m = data();
    glUniformMatrix4fv(glLocation(), 1, GL_FALSE, &m[0][0]);
  }
};

// The texture unit number (0, 1, ...) a sampler reads.
class UniformSampler2D : public Uniform1i {
 public:
  UniformSampler2D(std::string name, uint32_t location) : Uniform1i(std::move(name), location) {
    type_ = kUniformTagSampler2D;
  }
};

class Uniform1fnoGL : public Uniform1f {
 public:
  Uniform1fnoGL(std::string name, uint32_t /*location*/) : Uniform1f(std::move(name), kNoLocation, 0.0f) {
    type_ = kUniformTag1fnoGL;
  }
  // initWithName:andInitialValue:
  Uniform1fnoGL(std::string name, float initialValue)
      : Uniform1f(std::move(name), kNoLocation, initialValue) {
    type_ = kUniformTag1fnoGL;
  }
  void sendToGL() const override {}
  void setLocation(uint32_t) override {}
};

class Uniform4fnoGL : public Uniform4f {
 public:
  Uniform4fnoGL(std::string name, uint32_t /*location*/)
      : Uniform4f(std::move(name), kNoLocation, glm::vec4(0.0f)) {
    type_ = kUniformTag4fnoGL;
  }
  // initWithName:andInitialValue:
  Uniform4fnoGL(std::string name, glm::vec4 initialValue)
      : Uniform4f(std::move(name), kNoLocation, initialValue) {
    type_ = kUniformTag4fnoGL;
  }
  void sendToGL() const override {}
  void setLocation(uint32_t) override {}
};

// The uniform object made for an active uniform of this GL type, or nullptr for types that get
// none (integer and boolean vectors, GL_FLOAT_MAT2, 1D, 3D, cube and shadow samplers, ...).
std::shared_ptr<Uniform> makeUniformForGLType(GLenum type, std::string name, uint32_t location);

}  // namespace tolvane
