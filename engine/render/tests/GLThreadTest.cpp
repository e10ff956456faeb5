// Hand-overs between threads and contexts: deferred deletion of GL objects, one thread per
// context, and GL_ARB_sync fences guarding a texture handed from one context to another.

#include <gtest/gtest.h>

#include <memory>

#include "engine/platform/SerialQueue.h"
#include "engine/render/GLObjects.h"
#include "engine/render/TextureSourceFBO.h"
#include "testing/GLTest.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

// A named queue whose thread has its own context of the share group current.
class GLWorker {
 public:
  // The context is created and made current inside sync on the queue's own thread, so every later
  // run on this worker has it current.
  explicit GLWorker(const std::string& name) : queue_(name) {
    EXPECT_TRUE(queue_.sync([&] {
      context_ = GLContext::create(name);
      if (context_) context_->makeCurrent();
    }));
  }
  // The context is destroyed on the thread where it is current.
  ~GLWorker() {
    EXPECT_TRUE(queue_.sync([&] { context_.reset(); }));
  }
  bool ok() const { return context_ != nullptr; }
  void run(const std::function<void()>& fn) { EXPECT_TRUE(queue_.sync(fn)); }
  // Dereferences without a check; only valid after ok() returned true.
  GLContext& context() { return *context_; }
  // Destroys the context on its own thread.
  void dropContext() {
    EXPECT_TRUE(queue_.sync([&] { context_.reset(); }));
  }

 private:
  SerialQueue queue_;
  std::unique_ptr<GLContext> context_;
};

class GLThreadTest : public ::testing::Test {
 protected:
  // Fails every test here when there is no headless context, and creates the test context before
  // any worker's.
  void SetUp() override { ASSERT_NE(testing::testContext(), nullptr); }
};

// A texture made in the owner's context is released on a thread with no context current. The
// release is queued on the owner's deletion list. The name stays a live texture until the owner's
// thread drains the list, and the drain reports one deletion.
TEST_F(GLThreadTest, AnObjectDroppedWithoutItsContextIsDeletedByItsContextsThread) {
  GLWorker owner("gl-owner");
  ASSERT_TRUE(owner.ok());
  GLTexture texture;
  GLuint name = 0;
  owner.run([&] {
    texture = GLTexture::generate();
    name = texture.name();
    glBindTexture(GL_TEXTURE_2D, name);  // a texture exists once bound
    glBindTexture(GL_TEXTURE_2D, 0);
  });
  SerialQueue bystander("gl-bystander");  // no context current there
  ASSERT_TRUE(bystander.sync([&] { texture.reset(); }));
  // Exactly one entry: the texture's release from the bystander's thread.
  EXPECT_EQ(owner.context().deletionList()->size(), 1u);
  owner.run([&] {
    EXPECT_EQ(glIsTexture(name), GL_TRUE);  // still alive until the owner's thread drains
    EXPECT_EQ(owner.context().drainDeferredDeletions(), 1u);
    EXPECT_EQ(glIsTexture(name), GL_FALSE);
  });
}

// Framebuffers are not shared between contexts. Releasing one while a different context is current
// queues it for its owner, not for the current context.
TEST_F(GLThreadTest, AFramebufferIsDeletedOnlyInItsOwnContext) {
  GLWorker owner("gl-fbo-owner");
  GLWorker other("gl-fbo-other");
  ASSERT_TRUE(owner.ok() && other.ok());
  GLFramebuffer framebuffer;
  GLuint name = 0;
  owner.run([&] {
    framebuffer = GLFramebuffer::generate();
    name = framebuffer.name();
    glBindFramebuffer(GL_FRAMEBUFFER, name);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  });
  other.run([&] {
    EXPECT_FALSE(framebuffer.usableInCurrentContext());
    framebuffer.reset();  // another context is current here: handed to the owner
  });
  EXPECT_EQ(owner.context().deletionList()->size(), 1u);
  owner.run([&] {
    owner.context().drainDeferredDeletions();
    EXPECT_EQ(glIsFramebuffer(name), GL_FALSE);
  });
}

// Once the owner's context is gone, releasing a shared buffer on a contextless thread falls back
// to the process-wide share-group list. Any other context in the group can drain it.
TEST_F(GLThreadTest, SharedObjectsOutlivingTheirContextGoToTheShareGroup) {
  GLWorker owner("gl-gone");
  GLWorker survivor("gl-survivor");
  ASSERT_TRUE(owner.ok() && survivor.ok());
  GLBuffer buffer;
  GLuint name = 0;
  owner.run([&] {
    buffer = GLBuffer::generate();
    name = buffer.name();
    glBindBuffer(GL_ARRAY_BUFFER, name);
    glBufferData(GL_ARRAY_BUFFER, 64, nullptr, GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    // Makes sure the buffer's creation has completed before the owner's context is destroyed.
    glFinish();
  });
  owner.dropContext();
  // The share-group list is process-wide, so the check compares against its size beforehand rather
  // than against zero.
  const size_t waiting = GLContext::shareGroupDeletions().size();
  buffer.reset();  // the test thread has no context current
  EXPECT_EQ(GLContext::shareGroupDeletions().size(), waiting + 1);
  survivor.run([&] {
    EXPECT_EQ(glIsBuffer(name), GL_TRUE);
    survivor.context().drainDeferredDeletions();
    EXPECT_EQ(glIsBuffer(name), GL_FALSE);
  });
}

// A context current on the holder's thread cannot be taken by the test thread; makeCurrent fails
// and logs. Once the holder releases it, the test thread can take it. After the test thread
// releases it, the holder can take it back.
TEST_F(GLThreadTest, AContextIsNeverCurrentOnTwoThreads) {
  GLWorker holder("gl-holder");
  ASSERT_TRUE(holder.ok());
  {
    testing::LogCapture log;
    EXPECT_FALSE(holder.context().makeCurrent());
    EXPECT_TRUE(log.contains("is current on another thread"));
  }
  // The failed makeCurrent did not leave the holder's context current here.
  EXPECT_NE(GLContext::current(), &holder.context());
  holder.run([&] { holder.context().doneCurrent(); });
  EXPECT_TRUE(holder.context().makeCurrent());
  holder.context().doneCurrent();
  holder.run([&] { EXPECT_TRUE(holder.context().makeCurrent()); });
}

// The producer renders 51 clears into a 256 x 256 target and inserts a fence. The consumer waits
// on that fence on the GPU before sampling the shared texture through a framebuffer of its own.
// The centre texel must hold the last clear colour.
TEST_F(GLThreadTest, AFenceGuardsATextureHandedToAnotherContext) {
  GLWorker producer("gl-producer");
  GLWorker consumer("gl-consumer");
  ASSERT_TRUE(producer.ok() && consumer.ok());
  std::unique_ptr<TextureSourceFBO> target;
  GLFence fence;
  GLuint texture = 0;
  producer.run([&] {
    target = std::make_unique<TextureSourceFBO>(256, 256, false);
    target->BindFBO();
    // Enough work that the GPU is likely still busy when the consumer starts.
    for (int i = 0; i < 50; ++i) testing::fillRect(0, 0, 256, 256, {static_cast<uint8_t>(i), 0, 0, 255});
    testing::fillRect(0, 0, 256, 256, {12, 34, 56, 255});
    texture = target->RenderTexture();
    fence = GLFence::insert();
  });
  // Checked on the test thread, because an ASSERT inside run would only leave the lambda.
  ASSERT_TRUE(fence);
  consumer.run([&] {
    fence.waitOnGPU();
    // The texture is shared but framebuffers are not, so the consumer attaches the texture to its
    // own framebuffer.
    GLFramebuffer reader = GLFramebuffer::generate();
    glBindFramebuffer(GL_FRAMEBUFFER, reader.name());
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    EXPECT_EQ(testing::readPixel(reader.name(), 128, 128), (testing::RGBA8{12, 34, 56, 255}));
    // readPixel returns only after the consumer's commands finish, and those were queued behind
    // the fence. So a zero-timeout wait already finds the fence signalled.
    EXPECT_TRUE(fence.clientWait(0));
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    fence.reset();  // sync objects are shared: deleted here
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  });
  // The render target is destroyed on the producer's thread, where its context is current.
  producer.run([&] { target.reset(); });
}

// Fills the list to kCapacity. The next two pushes fail with a single log line. Draining runs
// every entry and returns kCapacity, after which pushes succeed again. After close, pushes fail
// and the list is empty, including the entry pushed after draining.
TEST(GLDeletionListTest, IsBoundedAndSaysSoOnce) {
  GLDeletionList list;
  int ran = 0;
  for (size_t i = 0; i < GLDeletionList::kCapacity; ++i) ASSERT_TRUE(list.push([&] { ++ran; }));
  testing::LogCapture log;
  EXPECT_FALSE(list.push([&] { ++ran; }));
  EXPECT_FALSE(list.push([&] { ++ran; }));
  EXPECT_EQ(log.count("deferred-deletion list full"), 1u);
  EXPECT_EQ(list.drain(), GLDeletionList::kCapacity);
  EXPECT_EQ(ran, static_cast<int>(GLDeletionList::kCapacity));
  EXPECT_TRUE(list.push([] {}));
  list.close();
  EXPECT_FALSE(list.push([] {}));
  EXPECT_EQ(list.size(), 0u);
}

}  // namespace
}  // namespace tolvane
