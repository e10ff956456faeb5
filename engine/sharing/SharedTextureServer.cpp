/*
 * Publishes GL frames to a SharedFramePublisher by reading textures back into two pixel-pack
 * buffers in turn, so each publish queues one read and sends the read queued at the previous
 * publish. publishFrameTexture attaches the texture to a private read framebuffer, queues an
 * asynchronous read with a fence, and hands the other slot to sendRead, which sends it only if its
 * fence has already signalled. publishTextureSource first draws the source into a private texture
 * through bindToDrawFrameOfSize and a textured plane, then feeds that texture to
 * publishFrameTexture. All GL calls need the server's context current, and each path restores the
 * bindings it changes.
 */
#include "engine/sharing/SharedTextureServer.h"

#include <atomic>

#include "engine/platform/Log.h"
#include "engine/playback/DeviceState.h"

namespace tolvane {

SharedTextureServer::SharedTextureServer(std::unique_ptr<SharedFramePublisher> publisher, kivCrypto crypto)
    : publisher_(std::move(publisher)), crypto_(std::move(crypto)) {}

SharedTextureServer::~SharedTextureServer() {
  // Fences belong to the context; without it current they cannot be deleted safely, and a fence
  // left behind costs nothing once its context goes.
  if (GLContext::current() != nullptr) dropPendingReads();
}

void SharedTextureServer::dropPendingReads() {
  for (auto& read : reads_) {
    if (read.fence) glDeleteSync(read.fence);
    read.fence = nullptr;
  }
}

void SharedTextureServer::publishFrameTexture(uint32_t texture, int32_t x, int32_t y, int32_t width, int32_t height,
                                              int32_t /*textureWidth*/, int32_t /*textureHeight*/, bool flipped) {
  if (texture == 0 || width <= 0 || height <= 0) return;
  // The size is set before the receiver check, so a receiver linking later is offered the current
  // size even while nothing is read back.
  publisher_->setFrameSize(width, height);
  if (!publisher_->hasReceivers()) {
    // With no receivers both queued reads are discarded, so the next publish after a pause does
    // not send a frame read before it.
    dropPendingReads();
    return;
  }
  // Framebuffers are not shared between contexts, so one made in another context is replaced here.
  if (!readFramebuffer_ || !readFramebuffer_.usableInCurrentContext()) readFramebuffer_ = GLFramebuffer::generate();
  if (!readFramebuffer_) return;

  // The caller's read-framebuffer and pack-buffer bindings are saved here and restored at the end,
  // on both the complete and the incomplete path.
  GLint oldRead = 0;
  GLint oldPack = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &oldRead);
  glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &oldPack);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, readFramebuffer_.name());
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  const bool complete = glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;

  if (complete) {
    PendingRead& read = reads_[next_];
    if (read.fence) {  // an older read still in this slot: it was never sent
      glDeleteSync(read.fence);
      read.fence = nullptr;
    }
    // Four bytes per RGBA pixel: a 1920×1080 frame needs 8,294,400 bytes.
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    if (!read.buffer) read.buffer = GLBuffer::generate();
    glBindBuffer(GL_PIXEL_PACK_BUFFER, read.buffer.name());
    // The buffer is reallocated only when the frame size changes; frames of the same size reuse
    // its storage.
    if (read.capacity != bytes) {
      glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(bytes), nullptr, GL_STREAM_READ);
      read.capacity = bytes;
    }
    // With 4-byte pixels every row is a multiple of 4, so these settings give tightly packed rows
    // of width × 4 bytes, the layout sendFrame expects.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    // With a pack buffer bound, the null pointer is offset 0 into that buffer, so the read is
    // queued on the GPU instead of copying into client memory now.
    glReadPixels(x, y, width, height, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    read.fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    // The flush submits the read and its fence, so the fence can signal before the next publish
    // polls it without a flush flag.
    glFlush();
    read.width = width;
    read.height = height;
    read.flipped = flipped;
    // Slots alternate: the first publish reads into slot 0 and tries slot 1, which has no fence
    // and sends nothing; the second reads into slot 1 and sends slot 0.
    next_ = 1 - next_;
    // The other slot holds the read of the previous publish.
    sendRead(reads_[next_]);
  } else {
    logLine("Frame sharing: a texture could not be read back; the frame is not published");
  }
  // Detaching leaves the private framebuffer holding no reference to the caller's texture.
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(oldRead));
  glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(oldPack));
}

void SharedTextureServer::sendRead(PendingRead& read) {
  if (!read.fence) return;
  // A zero timeout only polls: a read the GPU has not finished yields a timeout status and is
  // counted as dropped instead of waited for.
  const GLenum status = glClientWaitSync(read.fence, 0, 0);
  // The fence is deleted whatever the status, so a slot never carries an old fence into a later
  // publish.
  glDeleteSync(read.fence);
  read.fence = nullptr;
  if (status != GL_ALREADY_SIGNALED && status != GL_CONDITION_SATISFIED) {
    ++readsDropped_;
    return;
  }
  glBindBuffer(GL_PIXEL_PACK_BUFFER, read.buffer.name());
  // Maps the whole buffer; capacity equals width × height × 4 of this read.
  const auto* pixels = static_cast<const uint8_t*>(
      glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(read.capacity), GL_MAP_READ_BIT));
  if (pixels) {
    // Frames go out top row first, as video frames are. The rows come back from GL first row
    // first: a flipped texture (the engine's render targets: the picture's top in row 0, as the
    // window shows them) goes out as it is read; an upright one (its top in the last row, as GL
    // counts) is turned round.
    if (publisher_->sendFrame(pixels, read.width, read.height, !read.flipped)) ++framesSent_;
    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
  }
}

bool SharedTextureServer::bindToDrawFrameOfSize(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return false;
  // A new framebuffer has nothing attached, so drawWidth_ is zeroed to force the texture to be
  // made and attached below.
  if (!drawFramebuffer_ || !drawFramebuffer_.usableInCurrentContext()) {
    drawFramebuffer_ = GLFramebuffer::generate();
    drawWidth_ = 0;
  }
  if (!drawTexture_ || width != drawWidth_ || height != drawHeight_) {
    drawTexture_ = GLTexture::generate();
    if (!drawTexture_ || !drawFramebuffer_) return false;
    glBindTexture(GL_TEXTURE_2D, drawTexture_.name());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, drawFramebuffer_.name());
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, drawTexture_.name(), 0);
    drawWidth_ = width;
    drawHeight_ = height;
  }
  // Bound on every call, since the block above is skipped when the size is unchanged.
  glBindFramebuffer(GL_FRAMEBUFFER, drawFramebuffer_.name());
  return glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
}

void SharedTextureServer::publishTextureSource(const std::shared_ptr<TextureSource>& source,
                                               const std::shared_ptr<DeviceState>& state, bool flipped,
                                               float aspect) {
  if (!source) return;
  const SizeD size = source->textureSize();
  const auto width = static_cast<int32_t>(size.width);
  const auto height = static_cast<int32_t>(size.height);
  if (width <= 0 || height <= 0) return;
  publisher_->setFrameSize(width, height);
  // Nobody to show it to: the drawing would be thrown away.
  if (!publisher_->hasReceivers()) {
    dropPendingReads();
    return;
  }
  if (!planeDraw_) {
    planeDraw_ = std::make_shared<TexturedPlaneDraw>(crypto_);
    planeData_ = std::make_shared<TexturedPlane>();
    planeData_->setName("syphonAuxPlane");
    planeData_->setPosition({0.0f, 0.0f, 0.0f});
    planeData_->setColor({1.0f, 1.0f, 1.0f, 1.0f});
    planeData_->setScale({1.0f, 1.0f, 1.0f});
    planeData_->setGlstate(glState::defaultStateNoBlending());
    planeData_->setDrawDelegate(planeDraw_);
  }
  GLint oldFramebuffer = 0;
  // This binding is restored on the failure path as well as after drawing.
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &oldFramebuffer);
  if (!bindToDrawFrameOfSize(width, height)) {
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(oldFramebuffer));
    return;
  }
  // The plane draws with fixed-function state; pushing all attributes and the three matrices,
  // popped in reverse order below, leaves the caller's state as it was.
  glPushAttrib(GL_ALL_ATTRIB_BITS);
  glPushClientAttrib(GL_CLIENT_ALL_ATTRIB_BITS);
  glViewport(0, 0, width, height);
  glActiveTexture(GL_TEXTURE0);
  glClientActiveTexture(GL_TEXTURE0);
  for (GLenum mode : {GL_TEXTURE, GL_PROJECTION, GL_MODELVIEW}) {
    glMatrixMode(mode);
    glPushMatrix();
    glLoadIdentity();
  }
  glEnableClientState(GL_VERTEX_ARRAY);
  glEnableClientState(GL_TEXTURE_COORD_ARRAY);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
  glActiveTexture(GL_TEXTURE1);
  // Unit 1 is unbound so only unit 0 can reach the frame.
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);
  // Cleared to transparent black, so parts of the frame the plane does not cover carry nothing
  // from an earlier frame.
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);

  planeData_->setTexture(source);
  // The aspect goes into the plane's horizontal scale.
  planeData_->setScale({aspect, flipped ? 1.0f : -1.0f, 1.0f});
  planeData_->setDeviceState(state);
  // Without a state, the plane keeps the draw time it was last given.
  if (state) planeData_->setDrawTime(state->currentpositionInCMTime);
  planeData_->draw();

  for (GLenum mode : {GL_MODELVIEW, GL_PROJECTION, GL_TEXTURE}) {
    glMatrixMode(mode);
    glPopMatrix();
  }
  glPopClientAttrib();
  glPopAttrib();
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(oldFramebuffer));
  // unbindAndPublish: the frame as drawn, which stands upright in GL's terms (scale −1 turns a
  // clip's picture round into the frame's rows) unless the output is flipped.
  publishFrameTexture(drawTexture_.name(), 0, 0, width, height, width, height, false);
  // The source and state are released after publishing so the plane holds no references to them
  // between publishes.
  planeData_->setDeviceState(nullptr);
  planeData_->setTexture(nullptr);
}

SyphonServerFactory makeSharedTextureServerFactory(std::shared_ptr<SharingBackend> backend, kivCrypto crypto) {
  // The flag is shared by every call of the returned factory and its copies; exchange makes the
  // refusal logged once even when called from several threads.
  auto refusedLogged = std::make_shared<std::atomic<bool>>(false);
  return [backend = std::move(backend), crypto = std::move(crypto),
          refusedLogged](const std::string& name) -> std::shared_ptr<SyphonServerExt> {
    if (!backend) {
      if (!refusedLogged->exchange(true)) logLine("Frame sharing is off: no server is published");
      return nullptr;
    }
    // Each server gets a fresh uuid, so servers made under the same name stay distinct in the
    // directory.
    auto publisher = backend->publish(name, makeServerUuid());
    if (!publisher) return nullptr;
    return std::make_shared<SharedTextureServer>(std::move(publisher), crypto);
  };
}

}  // namespace tolvane
