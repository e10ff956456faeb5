/*
 * Creates and deletes GL objects according to which context is current. generate makes a name only
 * while an engine context is current. release deletes at once when it can and otherwise queues the
 * deletion on the owning context's list, or on the share group's list for shared objects. GLFence
 * keeps the deletion list of the context that made it so its sync object can be deleted the same
 * way. linkProgramFromShaders links two compiled shaders into one program.
 */
#include "engine/render/GLObjects.h"

#include "engine/platform/Log.h"

namespace tolvane::gldetail {
namespace {

// Framebuffers and vertex arrays are not shared across a share group, so only their own context
// can delete them.
bool isPerContext(GLObjectKind kind) {
  return kind == GLObjectKind::kFramebuffer || kind == GLObjectKind::kVertexArray;
}

void deleteNow(GLObjectKind kind, GLuint name) {
  switch (kind) {
    case GLObjectKind::kTexture: glDeleteTextures(1, &name); break;
    case GLObjectKind::kBuffer: glDeleteBuffers(1, &name); break;
    case GLObjectKind::kRenderbuffer: glDeleteRenderbuffers(1, &name); break;
    case GLObjectKind::kFramebuffer: glDeleteFramebuffers(1, &name); break;
    case GLObjectKind::kVertexArray: glDeleteVertexArrays(1, &name); break;
    case GLObjectKind::kProgram: glDeleteProgram(name); break;
    case GLObjectKind::kShader: glDeleteShader(name); break;
    case GLObjectKind::kSampler: glDeleteSamplers(1, &name); break;
  }
}

}  // namespace

GLuint generate(GLObjectKind kind, GLenum shaderType) {
  // With no context current this returns 0, a name GL never hands out, so callers treat 0 as
  // failure.
  if (GLContext::current() == nullptr) return 0;
  GLuint name = 0;
  switch (kind) {
    case GLObjectKind::kTexture: glGenTextures(1, &name); break;
    case GLObjectKind::kBuffer: glGenBuffers(1, &name); break;
    case GLObjectKind::kRenderbuffer: glGenRenderbuffers(1, &name); break;
    case GLObjectKind::kFramebuffer: glGenFramebuffers(1, &name); break;
    case GLObjectKind::kVertexArray: glGenVertexArrays(1, &name); break;
    case GLObjectKind::kProgram: name = glCreateProgram(); break;
    case GLObjectKind::kShader: name = glCreateShader(shaderType); break;
    case GLObjectKind::kSampler: glGenSamplers(1, &name); break;
  }
  return name;
}

void release(GLObjectKind kind, GLuint name, const std::shared_ptr<GLDeletionList>& owner) {
  GLContext* current = GLContext::current();
  const bool perContext = isPerContext(kind);
  // For example, a texture is deleted at once under any current context, but a framebuffer only
  // when the current context's deletion list is its owner.
  if (current != nullptr && (!perContext || current->deletionList() == owner)) {
    deleteNow(kind, name);
    return;
  }
  auto deleter = [kind, name] { deleteNow(kind, name); };
  // When the owner's list refuses the deletion, a framebuffer or vertex array is dropped without a
  // deletion call.
  if (owner && owner->push(deleter)) return;
  // The owning context is gone: its framebuffers went with it; shared objects wait for any
  // context of the group.
  if (!perContext) GLContext::shareGroupDeletions().push(deleter);
}

}  // namespace tolvane::gldetail

namespace tolvane {

GLFence GLFence::insert() {
  GLFence fence;
  GLContext* context = GLContext::current();
  if (context == nullptr) return fence;
  fence.sync_ = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  fence.owner_ = context->deletionList();
  // The flush sends the fence command to the GPU, so a wait in another context is not left waiting
  // on an unsubmitted fence.
  glFlush();
  return fence;
}

void GLFence::waitOnGPU() const {
  // glWaitSync holds back the GPU command stream of the current context; the calling thread does
  // not block.
  if (sync_ != nullptr && GLContext::current() != nullptr) glWaitSync(sync_, 0, GL_TIMEOUT_IGNORED);
}

bool GLFence::clientWait(uint64_t timeoutNs) const {
  // A fence made with no context current has no sync object and counts as signalled.
  if (sync_ == nullptr) return true;
  if (GLContext::current() == nullptr) return false;
  GLenum result = glClientWaitSync(sync_, GL_SYNC_FLUSH_COMMANDS_BIT, timeoutNs);
  // An expired timeout or a failed wait both return false.
  return result == GL_ALREADY_SIGNALED || result == GL_CONDITION_SATISFIED;
}

void GLFence::reset() {
  if (sync_ == nullptr) return;
  // sync_ is cleared first, so a second reset returns early at the check above.
  GLsync sync = std::exchange(sync_, nullptr);
  std::shared_ptr<GLDeletionList> owner = std::move(owner_);
  owner_.reset();
  // Sync objects are shared by the share group, so any current context may delete this one.
  if (GLContext::current() != nullptr) {
    glDeleteSync(sync);
    return;
  }
  auto deleter = [sync] { glDeleteSync(sync); };
  if (owner && owner->push(deleter)) return;
  GLContext::shareGroupDeletions().push(deleter);
}

GLProgram linkProgramFromShaders(const GLShaderObject& vertex, const GLShaderObject& fragment) {
  // An empty shader on either side gives an empty program without touching GL.
  if (!vertex || !fragment) return GLProgram();
  GLProgram program = GLProgram::generate();
  if (!program) return program;
  glAttachShader(program.name(), vertex.name());
  glAttachShader(program.name(), fragment.name());
  glLinkProgram(program.name());
  GLint linked = GL_FALSE;
  glGetProgramiv(program.name(), GL_LINK_STATUS, &linked);
  // The shaders are detached after linking. This does not affect the linked program and leaves the
  // shader objects free to be deleted on their own.
  glDetachShader(program.name(), vertex.name());
  glDetachShader(program.name(), fragment.name());
  // A failed link yields an empty program; no info log is read.
  if (linked != GL_TRUE) return GLProgram();
  return program;
}

}  // namespace tolvane
