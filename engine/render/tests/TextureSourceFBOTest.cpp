// Render targets on a headless context: allocation notices, lazy GL objects, clearing, resizing,
// texture binding, copies between targets of different sizes, and other contexts.

#include <gtest/gtest.h>

#include <thread>

#include "engine/platform/NotificationCenter.h"
#include "engine/render/TextureSourceFBO.h"
#include "testing/GLTest.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::RGBA8;
using testing::readPixel;

// Records the resource notices posted while it lives.
class NoticeRecorder {
 public:
  // Subscribes on construction, so notices posted before the recorder exists are not seen. The
  // resize test builds its target first for that reason.
  NoticeRecorder() {
    token_ = NotificationCenter::shared().addObserver<ResourceTrackerNotice>(
        [this](const ResourceTrackerNotice& notice) { notices_.push_back(notice); });
  }
  // Removes the observer so the captured this is never called after destruction.
  ~NoticeRecorder() { NotificationCenter::shared().removeObserver(token_); }
  size_t count() const { return notices_.size(); }
  bool deallocated(size_t i) const { return notices_.at(i).objectDeallocated; }
  // value() throws when a notice carries no byte count, which fails the test.
  uint64_t bytes(size_t i) const { return notices_.at(i).gpuAllocBytes.value(); }
  std::string id(size_t i) const { return notices_.at(i).id; }
  int32_t subType(size_t i) const { return static_cast<int32_t>(notices_.at(i).subType); }

 private:
  int token_ = 0;
  std::vector<ResourceTrackerNotice> notices_;
};

// Construction alone posts one allocation notice, before any GL object exists, and destruction
// posts the matching deallocation. The byte counts follow width × height × bytes per pixel:
// 1280×720×4 = 3686400 for 8-bit RGBA, and 1280×720×16 = 14745600 for floating point (four 4-byte
// channels).
TEST(TextureSourceFBONoGLTest, ANewTargetPostsItsAllocationBeforeAnyGLObjectExists) {
  struct Case {
    bool floatingPoint;
    uint64_t bytes;
  };
  for (const Case& c : {Case{false, 3686400u}, Case{true, 14745600u}}) {
    NoticeRecorder notices;
    {
      TextureSourceFBO target(1280, 720, c.floatingPoint);
      ASSERT_EQ(notices.count(), 1u);
      EXPECT_FALSE(notices.deallocated(0));
      EXPECT_EQ(notices.bytes(0), c.bytes);
      // The notice id is the target's guid, which ties allocation and deallocation together.
      EXPECT_EQ(notices.id(0), target.guid());
      EXPECT_EQ(notices.subType(0), 2);
      // GL names stay 0 until the first BindFBO.
      EXPECT_EQ(target.RenderTexture(), 0u);
      EXPECT_EQ(target.FrameBuffer(), 0u);
      EXPECT_EQ(target.RenderBuffer(), 0u);
      EXPECT_FALSE(target.isReadyToDraw());
      EXPECT_EQ(target.subType(), TextureSourceSubType::kRenderTarget);
      EXPECT_EQ(target.codecSubType(), fourCC("RGBA"));
      EXPECT_TRUE(target.usesNormalizedCoords());
      EXPECT_TRUE(target.codecSupportsAlpha());
      EXPECT_EQ(target.description(), "generic fbo(1280,720)");
    }
    ASSERT_EQ(notices.count(), 2u);
    EXPECT_TRUE(notices.deallocated(1));
  }
}

// resizeWithWidth(w, h, force) posts a notice and flags a rebuild only when the size changes or
// force is true. It needs no GL, because the GL objects are remade lazily.
TEST(TextureSourceFBONoGLTest, ResizingPostsOnlyWhenSomethingChanges) {
  TextureSourceFBO target(64, 32, false);
  // Made after the target, so the target's construction notice is not counted.
  NoticeRecorder notices;
  target.resizeWithWidth(64, 32, false);
  EXPECT_EQ(notices.count(), 0u);
  EXPECT_FALSE(target.needsRebuild());
  // Same size but forced: it still posts, carrying the unchanged 64×32×4 = 8192 bytes.
  target.resizeWithWidth(64, 32, true);
  ASSERT_EQ(notices.count(), 1u);
  EXPECT_EQ(notices.bytes(0), 64u * 32u * 4u);
  EXPECT_TRUE(target.needsRebuild());
  // A new size updates image size, texture size and aspect at once, before any rebuild: 100/50 =
  // 2.
  target.resizeWithWidth(100, 50, false);
  ASSERT_EQ(notices.count(), 2u);
  EXPECT_EQ(notices.bytes(1), 100u * 50u * 4u);
  EXPECT_EQ(target.imageSize(), (SizeD{100, 50}));
  EXPECT_EQ(target.textureSize(), (SizeD{100, 50}));
  EXPECT_EQ(target.aspect(), 2.0);
}

// Without a current context the GL calls do nothing and leave no framebuffer, and
// bindTextureForTime returns false. Exactly two log lines carry the phrase across the three calls.
TEST(TextureSourceFBONoGLTest, GLOperationsWithoutAContextLogAndDoNothing) {
  // A thread of its own: no context is current there, whatever other tests did.
  std::thread([] {
    TextureSourceFBO target(4, 4, false);
    TextureSourceFBO other(4, 4, false);
    testing::LogCapture log;
    target.BindFBO();
    target.copyContentToFBO(other);
    EXPECT_FALSE(target.bindTextureForTime(MediaTime::zero(), GL_TEXTURE0));
    EXPECT_EQ(log.count("without a current GL context"), 2u);
    EXPECT_FALSE(target.isReadyToDraw());
    EXPECT_EQ(target.FrameBuffer(), 0u);
  }).join();
}

using TextureSourceFBOTest = testing::GLTest;

// The first BindFBO makes the texture and framebuffer, sets the viewport to the target size and
// clears to transparent black. Every later bind clears again, even when nothing changed.
TEST_F(TextureSourceFBOTest, FirstBindMakesTheObjectsAndEveryBindClears) {
  TextureSourceFBO target(16, 8, false);
  target.BindFBO();
  EXPECT_TRUE(target.isReadyToDraw());
  EXPECT_NE(target.RenderTexture(), 0u);
  EXPECT_NE(target.FrameBuffer(), 0u);
  EXPECT_EQ(target.imageSize(), (SizeD{16, 8}));
  EXPECT_EQ(target.aspect(), 2.0);
  GLint viewport[4] = {};
  // GL_VIEWPORT returns x, y, width, height, so elements 2 and 3 hold the size.
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(viewport[2], 16);
  EXPECT_EQ(viewport[3], 8);
  testing::fillRect(0, 0, 16, 8, {255, 0, 0, 255});
  EXPECT_EQ(readPixel(target.FrameBuffer(), 3, 3), (RGBA8{255, 0, 0, 255}));
  const GLuint texture = target.RenderTexture();
  target.BindFBO();  // nothing changed, still cleared
  EXPECT_EQ(target.RenderTexture(), texture);
  // The red fill is gone: the second bind cleared it.
  EXPECT_EQ(readPixel(target.FrameBuffer(), 3, 3), (RGBA8{0, 0, 0, 0}));
}

// A resize only records the new size; the texture and framebuffer are remade at the next BindFBO.
TEST_F(TextureSourceFBOTest, AResizeTakesEffectAtTheNextBind) {
  TextureSourceFBO target(16, 8, false);
  target.BindFBO();
  target.resizeWithWidth(40, 10, false);
  EXPECT_EQ(target.internalWidth(), 16u);  // nothing remade yet
  target.BindFBO();
  // internalWidth follows the GL texture, which the second bind has now remade at 40.
  EXPECT_EQ(target.internalWidth(), 40u);
  EXPECT_EQ(target.internalHeight(), 10u);
  EXPECT_FALSE(target.needsRebuild());
  GLint width = 0;
  // Asks GL directly, to confirm the texture itself changed and not only the recorded size.
  glBindTexture(GL_TEXTURE_2D, target.RenderTexture());
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  glBindTexture(GL_TEXTURE_2D, 0);
  EXPECT_EQ(width, 40);
  // A forced rebuild at the same size also remakes the objects at the next bind.
  target.resizeWithWidth(40, 10, true);
  EXPECT_TRUE(target.needsRebuild());
  target.BindFBO();
  EXPECT_FALSE(target.needsRebuild());
  // The rebuilt texture is freshly cleared out to its last pixel, (39, 9) in a 40×10 target.
  EXPECT_EQ(readPixel(target.FrameBuffer(), 39, 9), (RGBA8{0, 0, 0, 0}));
}

// A floating-point target keeps values outside 0..1. A normalized 8-bit target would clamp 2.5 to
// 1 and -1 to 0.
TEST_F(TextureSourceFBOTest, FloatingPointTargetsKeepValuesBeyondOne) {
  TextureSourceFBO target(4, 4, true);
  target.BindFBO();
  glClearColor(2.5f, -1.0f, 0.25f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  float pixel[4] = {};
  // Reading through GL_READ_FRAMEBUFFER targets this framebuffer regardless of the draw binding.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, target.FrameBuffer());
  glReadPixels(1, 1, 1, 1, GL_RGBA, GL_FLOAT, pixel);
  EXPECT_EQ(pixel[0], 2.5f);
  EXPECT_EQ(pixel[1], -1.0f);
  EXPECT_EQ(pixel[2], 0.25f);
}

// bindTextureForTime activates the given unit and binds the target's texture. On GL_TEXTURE2 it
// also enables GL_TEXTURE_2D and sets the env mode to GL_REPLACE; on GL_TEXTURE6 it leaves both as
// found.
TEST_F(TextureSourceFBOTest, BindingAsATextureTouchesFixedFunctionStateOnlyOnLowUnits) {
  TextureSourceFBO target(4, 4, false);
  // No BindFBO has run yet, so there is no texture to bind.
  EXPECT_FALSE(target.bindTextureForTime(MediaTime::zero(), GL_TEXTURE0));  // no texture yet
  target.BindFBO();
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  struct Case {
    GLenum unit;
    bool touched;
  };
  for (const Case& c : {Case{GL_TEXTURE2, true}, Case{GL_TEXTURE6, false}}) {
    glActiveTexture(c.unit);
    // Starts each case from disabled/MODULATE, so the checks can tell whether the call changed
    // that state.
    glDisable(GL_TEXTURE_2D);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    // An invalid time still binds successfully.
    EXPECT_TRUE(target.bindTextureForTime(MediaTime::invalid(), c.unit));
    GLint active = 0, bound = 0, mode = 0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glGetTexEnviv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &mode);
    EXPECT_EQ(static_cast<GLenum>(active), c.unit);
    EXPECT_EQ(static_cast<GLuint>(bound), target.RenderTexture());
    EXPECT_EQ(glIsEnabled(GL_TEXTURE_2D), c.touched ? GL_TRUE : GL_FALSE) << c.unit - GL_TEXTURE0;
    EXPECT_EQ(mode, c.touched ? GL_REPLACE : GL_MODULATE) << c.unit - GL_TEXTURE0;
    // Undoes the case's state so the next case starts from the same point.
    glDisable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  // Leaves unit 0 active with texturing off for whatever runs next.
  glActiveTexture(GL_TEXTURE0);
  glDisable(GL_TEXTURE_2D);
}

// Four quadrants of distinct colours, so scaling errors show.
constexpr RGBA8 kBottomLeft{255, 0, 0, 255};
constexpr RGBA8 kBottomRight{0, 255, 0, 255};
constexpr RGBA8 kTopLeft{0, 0, 255, 255};
constexpr RGBA8 kTopRight{255, 255, 255, 255};

// Binding first clears the target. The fills then take origin and size with y = 0 at the bottom,
// as in GL, and w - w/2 gives the odd leftover column to the right half: for width 5, left spans
// 0..1 and right starts at 2 with width 3.
void paintQuadrants(TextureSourceFBO& target) {
  target.BindFBO();
  const int w = static_cast<int>(target.Width()), h = static_cast<int>(target.Height());
  testing::fillRect(0, 0, w / 2, h / 2, kBottomLeft);
  testing::fillRect(w / 2, 0, w - w / 2, h / 2, kBottomRight);
  testing::fillRect(0, h / 2, w / 2, h - h / 2, kTopLeft);
  testing::fillRect(w / 2, h / 2, w - w / 2, h - h / 2, kTopRight);
}

// Samples each quadrant's centre at the quarter and three-quarter points of the GL size, away from
// edges that scaling may blend. For 16×8 the samples are (4,2), (12,2), (4,6) and (12,6).
void expectQuadrants(const TextureSourceFBO& target, const std::string& what) {
  const int w = static_cast<int>(target.internalWidth()), h = static_cast<int>(target.internalHeight());
  EXPECT_EQ(readPixel(target.FrameBuffer(), w / 4, h / 4), kBottomLeft) << what;
  EXPECT_EQ(readPixel(target.FrameBuffer(), 3 * w / 4, h / 4), kBottomRight) << what;
  EXPECT_EQ(readPixel(target.FrameBuffer(), w / 4, 3 * h / 4), kTopLeft) << what;
  EXPECT_EQ(readPixel(target.FrameBuffer(), 3 * w / 4, 3 * h / 4), kTopRight) << what;
}

// copyContentToFBO scales the source picture to fill the destination at the destination's own
// size: up, down, and across aspect changes, including from a floating-point source. It leaves the
// source framebuffer bound and the source's pixels unchanged.
TEST_F(TextureSourceFBOTest, CopiesScaleToTheDestinationsSize) {
  struct Case {
    uint32_t sourceWidth, sourceHeight, destinationWidth, destinationHeight;
    bool floatingSource;
  };
  const Case cases[] = {
      {64, 32, 64, 32, false}, {16, 8, 64, 48, false}, {64, 48, 16, 8, false},
      {8, 8, 40, 20, false},   {32, 16, 128, 64, true},
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.sourceWidth) + "x" + std::to_string(c.sourceHeight) + " -> " +
                             std::to_string(c.destinationWidth) + "x" + std::to_string(c.destinationHeight);
    TextureSourceFBO source(c.sourceWidth, c.sourceHeight, c.floatingSource);
    TextureSourceFBO destination(c.destinationWidth, c.destinationHeight, false);
    // Binding first makes the destination's GL objects, so the copy must scale into an existing
    // target rather than create one.
    destination.BindFBO();  // the destination exists already, at its own size
    paintQuadrants(source);
    source.copyContentToFBO(destination);
    // The copy does not resize an existing destination.
    EXPECT_EQ(destination.internalWidth(), c.destinationWidth) << what;
    GLint bound = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(static_cast<GLuint>(bound), source.FrameBuffer()) << what;
    expectQuadrants(destination, what);
    expectQuadrants(source, what + " (source untouched)");
  }
}

// The copy makes a destination's missing GL objects at the destination's size. A destination with
// a pending rebuild instead takes this target's size.
TEST_F(TextureSourceFBOTest, CopyingMakesMissingObjectsAndResolvesAPendingRebuild) {
  TextureSourceFBO source(32, 16, false);
  paintQuadrants(source);

  // No GL objects yet: made at the destination's own size, picture scaled into it.
  TextureSourceFBO fresh(64, 64, false);
  source.copyContentToFBO(fresh);
  EXPECT_EQ(fresh.internalWidth(), 64u);
  EXPECT_TRUE(fresh.isReadyToDraw());
  expectQuadrants(fresh, "fresh destination");

  // A pending rebuild: the destination takes this target's size.
  TextureSourceFBO pending(8, 8, false);
  pending.BindFBO();
  // Requests 100×100 after the objects exist, leaving a rebuild pending that the copy replaces
  // with the source's 32×16.
  pending.resizeWithWidth(100, 100, false);
  // Made after setup, so only the copy's notice is counted: 32×16×4 = 2048 bytes.
  NoticeRecorder notices;
  source.copyContentToFBO(pending);
  EXPECT_FALSE(pending.needsRebuild());
  EXPECT_EQ(pending.Width(), 32u);
  EXPECT_EQ(pending.Height(), 16u);
  EXPECT_EQ(pending.internalWidth(), 32u);
  EXPECT_EQ(pending.imageSize(), (SizeD{32, 16}));
  // 32/16 = 2.
  EXPECT_EQ(pending.aspect(), 2.0);
  expectQuadrants(pending, "destination with a pending rebuild");
  // The tracker learns what the destination holds now.
  ASSERT_EQ(notices.count(), 1u);
  EXPECT_EQ(notices.bytes(0), 32u * 16u * 4u);
  // Copying onto itself changes nothing.
  source.copyContentToFBO(source);
  expectQuadrants(source, "self copy");
}

// A 0×0 target makes BindFBO log an incomplete framebuffer, with its status in hex, yet the target
// still counts as ready to draw. The aspect reports 1.0 rather than 0/0.
TEST_F(TextureSourceFBOTest, AnEmptyTargetLogsAnIncompleteFramebufferAndCarriesOn) {
  testing::LogCapture log;
  TextureSourceFBO target(0, 0, false);
  target.BindFBO();
  EXPECT_TRUE(log.contains("Incomplete renderer FBO: 0x"));
  EXPECT_TRUE(target.isReadyToDraw());
  EXPECT_EQ(target.aspect(), 1.0);
  // Drains the GL error flags the zero-sized objects raised, so they do not surface in later
  // checks.
  while (glGetError() != GL_NO_ERROR) {
  }
}

// With its context current, destruction deletes the texture and framebuffer at once.
TEST_F(TextureSourceFBOTest, DestroyingDeletesTheGLObjects) {
  GLuint texture = 0, framebuffer = 0;
  {
    TextureSourceFBO target(8, 8, false);
    target.BindFBO();
    texture = target.RenderTexture();
    framebuffer = target.FrameBuffer();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  // glIsTexture is false once the name no longer refers to an object.
  EXPECT_EQ(glIsTexture(texture), GL_FALSE);
  EXPECT_EQ(glIsFramebuffer(framebuffer), GL_FALSE);
}

// The texture is shared across the group, but framebuffers belong to one context. Using the target
// in a second context makes a new framebuffer there. The old one is queued on its own context's
// deletion list and deleted when that context is next made current.
TEST_F(TextureSourceFBOTest, ATargetMovesToAnotherContextOfTheShareGroup) {
  std::unique_ptr<GLContext> other = GLContext::create("other");
  ASSERT_NE(other, nullptr);
  auto target = std::make_unique<TextureSourceFBO>(16, 16, false);
  paintQuadrants(*target);  // objects made in the test context
  const GLuint firstFramebuffer = target->FrameBuffer();
  const GLuint texture = target->RenderTexture();
  // Finishes the painting before another context samples the shared texture.
  glFinish();

  ASSERT_TRUE(other->makeCurrent());
  // The texture is shared; the framebuffer is not: a new one is made here around the texture.
  EXPECT_TRUE(target->bindTextureForTime(MediaTime::zero(), GL_TEXTURE0));
  glBindTexture(GL_TEXTURE_2D, 0);
  glDisable(GL_TEXTURE_2D);
  // In the other context this makes a new framebuffer around the same texture.
  target->BindFBO();
  EXPECT_EQ(target->RenderTexture(), texture);
  testing::fillRect(0, 0, 16, 16, {10, 20, 30, 255});
  EXPECT_EQ(readPixel(target->FrameBuffer(), 8, 8), (RGBA8{10, 20, 30, 255}));
  // No GL error: the framebuffer drawn into belongs to the current context.
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  // The first framebuffer belongs to the test context: it waits there to be deleted.
  EXPECT_EQ(context()->deletionList()->size(), 1u);

  target.reset();  // texture deleted here (shared), this context's framebuffer too
  glFinish();
  // Releases the other context before the test context becomes current again.
  other->doneCurrent();
  ASSERT_TRUE(context()->makeCurrent());  // runs the test context's pending deletions
  EXPECT_EQ(context()->deletionList()->size(), 0u);
  EXPECT_EQ(glIsFramebuffer(firstFramebuffer), GL_FALSE);
  EXPECT_EQ(glIsTexture(texture), GL_FALSE);
}

}  // namespace
}  // namespace tolvane
