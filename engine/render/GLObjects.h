#pragma once
// Move-only owners of one GL name each (textures, buffers, framebuffers, programs, shaders,
// renderbuffers, vertex arrays, samplers) and of one GL_ARB_sync fence.
//
// An owner remembers the context that was current when it took the name. When it dies:
// - with a context of the share group current, a shared object (texture, buffer, renderbuffer,
//   program, shader, sampler, sync) is deleted at once;
// - a per-context object (framebuffer, vertex array) is deleted at once only in its own context;
// - otherwise the deletion goes to its context's deferred-deletion list, which that context's
//   thread runs (GLContext::makeCurrent, GLContext::drainDeferredDeletions). When the context is
//   gone, a shared object goes to the share group's list and a per-context object needs nothing
//   (GL deleted it with the context).
// A non-owning wrapper (GLObject::borrow) never deletes.
//
// Creation needs an engine context (GLContext) current on the calling thread.

#include <epoxy/gl.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "engine/platform/GLContext.h"

namespace tolvane {

enum class GLObjectKind { kTexture, kBuffer, kRenderbuffer, kFramebuffer, kVertexArray, kProgram, kShader, kSampler };

namespace gldetail {
// Deletes now or defers as described above. `name` is not 0.
void release(GLObjectKind kind, GLuint name, const std::shared_ptr<GLDeletionList>& owner);
GLuint generate(GLObjectKind kind, GLenum shaderType);
}  // namespace gldetail

template <GLObjectKind Kind>
class GLObject {
 public:
  GLObject() noexcept = default;
  // Makes a new name in the current context (glGen*/glCreate*). An empty object when no engine
  // context is current.
  static GLObject generate(GLenum shaderType = 0) {
    return adopt(gldetail::generate(Kind, shaderType));
  }
  // Takes ownership of a name made in the current context.
  static GLObject adopt(GLuint name) {
    GLObject object;
    object.name_ = name;
    if (GLContext* context = GLContext::current()) object.owner_ = context->deletionList();
    object.owned_ = true;
    return object;
  }
  // Wraps a name owned elsewhere; this wrapper never deletes it.
  static GLObject borrow(GLuint name) {
    GLObject object;
    object.name_ = name;
    object.owned_ = false;
    return object;
  }

  ~GLObject() { reset(); }
  GLObject(const GLObject&) = delete;
  GLObject& operator=(const GLObject&) = delete;
  GLObject(GLObject&& other) noexcept
      : name_(std::exchange(other.name_, 0)), owner_(std::move(other.owner_)), owned_(other.owned_) {}
  GLObject& operator=(GLObject&& other) noexcept {
    if (this != &other) {
      reset();
      name_ = std::exchange(other.name_, 0);
      owner_ = std::move(other.owner_);
      owned_ = other.owned_;
    }
    return *this;
  }

  GLuint name() const { return name_; }
  explicit operator bool() const { return name_ != 0; }
  // True when the current context may use the name: any context of the group for a shared
  // object, only the owning context for a framebuffer or vertex array.
  bool usableInCurrentContext() const {
    GLContext* context = GLContext::current();
    if (context == nullptr || name_ == 0) return false;
    if constexpr (Kind == GLObjectKind::kFramebuffer || Kind == GLObjectKind::kVertexArray)
      return owner_ == context->deletionList();
    return true;
  }
  // Deletes (or defers) the name now; the object becomes empty.
  void reset() {
    if (name_ != 0 && owned_) gldetail::release(Kind, name_, owner_);
    name_ = 0;
    owner_.reset();
  }
  // Gives up ownership without deleting.
  GLuint release() {
    owner_.reset();
    return std::exchange(name_, 0);
  }

 private:
  GLuint name_ = 0;
  std::shared_ptr<GLDeletionList> owner_;
  bool owned_ = true;
};

using GLTexture = GLObject<GLObjectKind::kTexture>;
using GLBuffer = GLObject<GLObjectKind::kBuffer>;
using GLRenderbuffer = GLObject<GLObjectKind::kRenderbuffer>;
using GLFramebuffer = GLObject<GLObjectKind::kFramebuffer>;
using GLVertexArray = GLObject<GLObjectKind::kVertexArray>;
using GLProgram = GLObject<GLObjectKind::kProgram>;
using GLShaderObject = GLObject<GLObjectKind::kShader>;
using GLSampler = GLObject<GLObjectKind::kSampler>;

// Links a program from a compiled vertex and fragment shader in the current context; the shaders
// are detached again, so they go when their objects do. Empty when the program cannot be made or
// does not link.
GLProgram linkProgramFromShaders(const GLShaderObject& vertex, const GLShaderObject& fragment);

// A GL_ARB_sync fence guarding a hand-over between contexts: the producer inserts it after its
// last command on the object (insert() also flushes, so the fence reaches the GPU), the consumer
// waits on it in its own context before first use.
class GLFence {
 public:
  GLFence() noexcept = default;
  // Inserts a fence into the current context's command stream and flushes. Empty without a
  // current engine context.
  static GLFence insert();
  ~GLFence() { reset(); }
  GLFence(const GLFence&) = delete;
  GLFence& operator=(const GLFence&) = delete;
  GLFence(GLFence&& other) noexcept
      : sync_(std::exchange(other.sync_, nullptr)), owner_(std::move(other.owner_)) {}
  GLFence& operator=(GLFence&& other) noexcept {
    if (this != &other) {
      reset();
      sync_ = std::exchange(other.sync_, nullptr);
      owner_ = std::move(other.owner_);
    }
    return *this;
  }

  explicit operator bool() const { return sync_ != nullptr; }
  // Makes the current context's GPU queue wait for the fence (glWaitSync); the CPU goes on.
  void waitOnGPU() const;
  // Waits on the CPU up to timeoutNs; true when the fence has signalled (or there is none).
  bool clientWait(uint64_t timeoutNs) const;
  void reset();

 private:
  GLsync sync_ = nullptr;
  std::shared_ptr<GLDeletionList> owner_;
};

}  // namespace tolvane
