// Planes, draw delegates and the camera on a headless context, checked by reading pixels back:
// the quad buffer, the projection, aspect fit, flips, codec programs, the mixer's modes.

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include <glm/gtc/type_ptr.hpp>

#include "engine/render/Camera.h"
#include "engine/render/DrawDelegates.h"
#include "engine/render/Drawables.h"
#include "engine/render/MixerShaders.h"
#include "engine/render/RenderNode.h"
#include "testing/GLTest.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::RGBA8;

// A source over a texture made from pixels given in code (first row first), with nearest
// filtering so that every texel shows as its own block.
class PixelSource : public TextureSource {
 public:
  PixelSource(int width, int height, const std::vector<RGBA8>& texels, GLenum target = GL_TEXTURE_2D)
      : target_(target) {
    texture_ = GLTexture::generate();
    glBindTexture(target_, texture_.name());
    glTexParameteri(target_, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(target_, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(target_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(target_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(target_, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    glBindTexture(target_, 0);
    const SizeD size{static_cast<double>(width), static_cast<double>(height)};
    setImageSize(size);
    setTextureSize(size);
    setAspect(size.width / size.height);
    setCodecSubType(kCodecRGBA);
    setIsReadyToDraw(true);
  }
  bool bindTextureForTime(const MediaTime& time, GLenum unit) override {
    ++binds;
    lastTime = time;
    glActiveTexture(unit);
    if (target_ == GL_TEXTURE_2D) glEnable(GL_TEXTURE_2D);
    glBindTexture(target_, texture_.name());
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    return true;
  }
  int binds = 0;
  MediaTime lastTime;

 private:
  GLenum target_;
  GLTexture texture_;
};

std::shared_ptr<PixelSource> solid(RGBA8 colour) { return std::make_shared<PixelSource>(1, 1, std::vector<RGBA8>{colour}); }

constexpr RGBA8 kRed{255, 0, 0, 255};
constexpr RGBA8 kGreen{0, 255, 0, 255};
constexpr RGBA8 kBlue{0, 0, 255, 255};
constexpr RGBA8 kWhite{255, 255, 255, 255};
constexpr RGBA8 kBlack{0, 0, 0, 0};

// A render target of the size, bound and set up by the camera.
class Target {
 public:
  Target(int width, int height) : fbo_(static_cast<uint32_t>(width), static_cast<uint32_t>(height), false), w_(width), h_(height) {
    fbo_.BindFBO();
    camera_.drawToView(SizeD{static_cast<double>(width), static_cast<double>(height)});
  }
  RGBA8 at(int x, int y) const { return testing::readPixel(fbo_.FrameBuffer(), x, y); }
  std::vector<RGBA8> all() const {
    std::vector<RGBA8> pixels(static_cast<size_t>(w_ * h_));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo_.FrameBuffer());
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w_, h_, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
  }
  // Columns of the middle row, and rows of the middle column, that are not transparent black.
  int litColumns() const {
    const auto pixels = all();
    int n = 0;
    for (int x = 0; x < w_; ++x) n += pixels[static_cast<size_t>((h_ / 2) * w_ + x)] != kBlack;
    return n;
  }
  int litRows() const {
    const auto pixels = all();
    int n = 0;
    for (int y = 0; y < h_; ++y) n += pixels[static_cast<size_t>(y * w_ + w_ / 2)] != kBlack;
    return n;
  }
  int width() const { return w_; }
  int height() const { return h_; }
  TextureSourceFBO& fbo() { return fbo_; }

 private:
  TextureSourceFBO fbo_;
  Camera camera_;
  int w_;
  int h_;
};

class DrawablesTest : public testing::GLTest {};

TEST_F(DrawablesTest, TheQuadBufferHoldsPositionsAndFourCoordinateSets) {
  SimpleObjectVBODraw draw;
  ASSERT_NE(draw.verticesVBO(), 0u);
  std::array<float, 40> contents{};
  glBindBuffer(GL_ARRAY_BUFFER, draw.verticesVBO());
  GLint bytes = 0;
  glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &bytes);
  GLint usage = 0;
  glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_USAGE, &usage);
  glGetBufferSubData(GL_ARRAY_BUFFER, 0, 160, contents.data());
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  EXPECT_EQ(bytes, 160);
  EXPECT_EQ(usage, GL_STATIC_DRAW);
  const std::array<float, 40> expected = {
      -1, 1, 1, 1, 1, -1, -1, -1,          // positions, top-left first, clockwise
      0, 0, 1920, 0, 1920, 1080, 0, 1080,  // pixel coordinates of a 1920 x 1080 texture
      0, 0, 1, 0, 1, 1, 0, 1,              // normalised
      0, 1080, 1920, 1080, 1920, 0, 0, 0,  // pixel, flipped vertically
      0, 1, 1, 1, 1, 0, 0, 0,              // normalised, flipped vertically
  };
  EXPECT_EQ(contents, expected);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(draw.bufferOffset(i), 32 * i);
    EXPECT_EQ(draw.bufferSize(i), 32u);
  }
}

TEST_F(DrawablesTest, ProjectionKeepsTheShorterSideTwoUnitsHigh) {
  struct Case {
    SizeD size;
    float x, y;
    GLint viewportW, viewportH;
  };
  const Case cases[] = {
      {{1600, 900}, 1.7778f, 1.0f, 1600, 900},
      {{900, 1600}, 1.0f, 1.7778f, 900, 1600},
      {{640, 640}, 1.0f, 1.0f, 640, 640},
      {{640.9, 360.9}, 640.0f / 360.0f, 1.0f, 640, 360},
      {{0, 0}, 1.0f, 1.0f, 1, 1},  // a zero size is taken as 1 x 1
      {{0, 500}, 1.0f, 500.0f, 1, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size.width << "x" << c.size.height);
    Camera camera;
    glMatrixMode(GL_TEXTURE);  // the camera must not rely on the mode it finds
    camera.drawToView(c.size);
    GLint mode = 0;
    glGetIntegerv(GL_MATRIX_MODE, &mode);
    EXPECT_EQ(mode, GL_MODELVIEW);
    GLint viewport[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], c.viewportW);
    EXPECT_EQ(viewport[3], c.viewportH);
    float projection[16] = {};
    float modelview[16] = {};
    glGetFloatv(GL_PROJECTION_MATRIX, projection);
    glGetFloatv(GL_MODELVIEW_MATRIX, modelview);
    // glOrtho(-x, x, -y, y, n, f): scale 1/x and 1/y on the diagonal.
    EXPECT_NEAR(1.0f / projection[0], c.x, 1e-3);
    EXPECT_NEAR(1.0f / projection[5], c.y, 1e-3);
    EXPECT_EQ(glm::make_mat4(modelview), glm::mat4(1.0f));
  }
}

TEST_F(DrawablesTest, AspectFitByCountedColumnsAndRows) {
  struct Case {
    int width, height;  // target
    int texW, texH;     // picture
    bool fit;
    int columns, rows;  // lit, expected from the camera and the quad scale
  };
  const Case cases[] = {
      // Landscape 200 x 100: the view is 4 x 2 units, 50 pixels a unit.
      {200, 100, 1, 1, true, 100, 100},   // square picture: quad 2 x 2 units
      {200, 100, 2, 1, true, 200, 100},   // 2:1 picture: quad scale (2, 1)
      {200, 100, 3, 2, true, 150, 100},   // 3:2 picture: (1.5, 1)
      {200, 100, 2, 1, false, 100, 100},  // without aspect fit: (1, 1)
      // Portrait 100 x 200: the view is 2 x 4 units.
      {100, 200, 1, 2, true, 100, 200},   // 1:2 picture: quad scale (1, 2)
      {100, 200, 1, 1, true, 100, 100},
      {100, 200, 1, 2, false, 100, 100},
  };
  TexturedPlaneDraw draw;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " picture " << c.texW << ":" << c.texH
                                      << (c.fit ? " fit" : ""));
    Target target(c.width, c.height);
    auto source = std::make_shared<PixelSource>(c.texW, c.texH, std::vector<RGBA8>(static_cast<size_t>(c.texW * c.texH), kGreen));
    source->setNeedsAspectFit(c.fit);
    TexturedPlane plane;
    plane.setTexture(source);
    draw.draw(plane);
    EXPECT_EQ(target.litColumns(), c.columns);
    EXPECT_EQ(target.litRows(), c.rows);
  }
}

TEST(QuadScaleTest, AspectFitRule) {
  struct Case {
    bool fit;
    double aspect;
    glm::vec2 scale;
  };
  const Case cases[] = {
      {true, 2.0, {2.0f, 1.0f}},  {true, 0.5, {1.0f, 2.0f}},  {true, 1.0, {1.0f, 1.0f}},
      {false, 2.0, {1.0f, 1.0f}}, {false, 0.5, {1.0f, 1.0f}},
      // A source that has no size yet must not scale the quad to nothing or to infinity.
      {true, 0.0, {1.0f, 1.0f}},  {true, NAN, {1.0f, 1.0f}},   {true, INFINITY, {1.0f, 1.0f}},
      {true, -1.0, {1.0f, 1.0f}},
  };
  for (const Case& c : cases) EXPECT_EQ(TexturedPlaneDraw::quadScale(c.fit, c.aspect), c.scale) << c.fit << " " << c.aspect;
}

TEST_F(DrawablesTest, FlippedAndUnflippedCornersOfAnAsymmetricTexture) {
  // Texels in upload order: the first row (t = 0) red, green; the second (t = 1) blue, white.
  const std::vector<RGBA8> texels = {kRed, kGreen, kBlue, kWhite};
  struct Case {
    bool flipSource;
    float planeScaleY;  // -1: a plane flipped by its own transform
    RGBA8 topLeft, topRight, bottomLeft, bottomRight;
  };
  const Case cases[] = {
      // Unflipped: the quad's top-left vertex takes texture coordinate (0, 0).
      {false, 1.0f, kRed, kGreen, kBlue, kWhite},
      {true, 1.0f, kBlue, kWhite, kRed, kGreen},
      {false, -1.0f, kBlue, kWhite, kRed, kGreen},
      {true, -1.0f, kRed, kGreen, kBlue, kWhite},
  };
  TexturedPlaneDraw draw;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "flip " << c.flipSource << " scale y " << c.planeScaleY);
    Target target(64, 64);
    auto source = std::make_shared<PixelSource>(2, 2, texels);
    source->setFlipVertical(c.flipSource);
    TexturedPlane plane;
    plane.setTexture(source);
    plane.setScale({1.0f, c.planeScaleY, 1.0f});
    draw.draw(plane);
    EXPECT_EQ(target.at(0, 63), c.topLeft);
    EXPECT_EQ(target.at(63, 63), c.topRight);
    EXPECT_EQ(target.at(0, 0), c.bottomLeft);
    EXPECT_EQ(target.at(63, 0), c.bottomRight);
  }
}

TEST_F(DrawablesTest, ANotReadyTextureLeavesTheTargetAndTheGLStateUntouched) {
  Target target(32, 32);
  testing::fillRect(0, 0, 32, 32, {9, 8, 7, 255});
  glBindFramebuffer(GL_FRAMEBUFFER, target.fbo().FrameBuffer());
  auto source = solid(kRed);
  source->setIsReadyToDraw(false);
  TexturedPlane plane;
  plane.setTexture(source);
  plane.setPosition({0.5f, 0.0f, 0.0f});
  plane.setColor({0.0f, 0.0f, 0.0f, 0.5f});
  glState blending = glState::defaultState();
  plane.setGlstate(blending);
  glDisable(GL_BLEND);
  auto draw = std::make_shared<TexturedPlaneDraw>();
  plane.setDrawDelegate(draw);
  plane.draw();

  EXPECT_EQ(source->binds, 0);
  EXPECT_EQ(glIsEnabled(GL_BLEND), GL_FALSE);
  float modelview[16] = {};
  glGetFloatv(GL_MODELVIEW_MATRIX, modelview);
  EXPECT_EQ(glm::make_mat4(modelview), glm::mat4(1.0f));
  float colour[4] = {};
  glGetFloatv(GL_CURRENT_COLOR, colour);
  EXPECT_EQ(colour[3], 1.0f);
  for (int y : {0, 16, 31})
    for (int x : {0, 16, 31}) EXPECT_EQ(target.at(x, y), (RGBA8{9, 8, 7, 255}));
}

TEST_F(DrawablesTest, APlaneBindsItsTextureAtItsDrawTimeAndRestoresTheAttributes) {
  Target target(16, 16);
  auto source = solid(kRed);
  TexturedPlane plane;
  plane.setTexture(source);
  plane.setDrawTime(MediaTime::make(1234, 600));
  glDisable(GL_BLEND);
  TexturedPlaneDraw draw;
  glState blending = glState::defaultState();
  plane.setGlstate(blending);
  draw.draw(plane);
  EXPECT_EQ(source->binds, 1);
  EXPECT_EQ(source->lastTime, MediaTime::make(1234, 600));
  EXPECT_EQ(glIsEnabled(GL_BLEND), GL_FALSE);  // restored
  EXPECT_EQ(target.at(8, 8), kRed);
}

// An effect chain that is switched on is drawn in place of the plane's texture.
class FakeChain : public EffectChainOutput {
 public:
  explicit FakeChain(std::shared_ptr<PixelSource> result) : result_(std::move(result)) { setIsReadyToDraw(true); }
  bool active() const override { return on; }
  bool bindTextureForTime(const MediaTime& t, GLenum unit) override { return result_->bindTextureForTime(t, unit); }
  bool on = false;

 private:
  std::shared_ptr<PixelSource> result_;
};

TEST_F(DrawablesTest, AnActiveEffectChainIsDrawnInPlaceOfTheTexture) {
  TexturedPlaneDraw draw;
  for (bool on : {false, true}) {
    Target target(16, 16);
    TexturedPlane plane;
    plane.setTexture(solid(kRed));
    auto chain = std::make_shared<FakeChain>(solid(kBlue));
    chain->on = on;
    plane.setFxStack1(chain);
    draw.draw(plane);
    EXPECT_EQ(target.at(8, 8), on ? kBlue : kRed);
  }
}

TEST_F(DrawablesTest, EachCodecHasItsOwnProgram) {
  TexturedPlaneDraw draw;
  std::set<GLuint> programs;
  for (const char* code : {"HapY", "HapM", "HapA", "xRCT", "rCML"}) {
    const GLuint program = draw.shaderProgramObjectForSubtype(fourCC({code[0], code[1], code[2], code[3], 0}));
    EXPECT_NE(program, 0u) << code;
    programs.insert(program);
  }
  EXPECT_EQ(programs.size(), 5u);
  EXPECT_EQ(draw.shaderProgramObjectForSubtype(fourCC("HapY")), draw.shaderProgramObjectForSubtype(fourCC("HapY")));
  for (FourCC code : {fourCC("RGBA"), fourCC("Hap1"), fourCC("Hap5"), kCodecNone})
    EXPECT_EQ(draw.shaderProgramObjectForSubtype(code), 0u);
  GLint current = -1;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  EXPECT_EQ(current, 0);  // building leaves no program current
}

// Each codec program converts its kind of picture; the expected colours come from the formats.
TEST_F(DrawablesTest, CodecProgramsDrawTheirPictures) {
  TexturedPlaneDraw draw;
  struct Case {
    const char* code;
    RGBA8 texel;
    RGBA8 expected;
  };
  const Case cases[] = {
      // Scaled YCoCg with Co = Cg = 128/255 (zero), scale byte 0: grey of luma (alpha channel).
      {"HapY", {128, 128, 0, 200}, {200, 200, 200, 255}},
      // The alpha-only picture: its red channel as grey matte.
      {"HapA", {77, 0, 0, 255}, {77, 77, 77, 77}},
      // No program: fixed-function texturing shows the texel as it is.
      {"RGBA", {1, 2, 3, 255}, {1, 2, 3, 255}},
  };
  GLuint previousProgram = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Target target(8, 8);
    auto source = solid(c.texel);
    source->setCodecSubType(fourCC({c.code[0], c.code[1], c.code[2], c.code[3], 0}));
    TexturedPlane plane;
    plane.setTexture(source);
    draw.draw(plane);
    const RGBA8 got = target.at(4, 4);
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(got[i], c.expected[i], 1) << "channel " << i;
    GLint current = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);  // the program stays current after the draw
    if (std::string(c.code) != "RGBA") {
      EXPECT_NE(static_cast<GLuint>(current), 0u);
      EXPECT_NE(static_cast<GLuint>(current), previousProgram);
    } else {
      EXPECT_EQ(current, 0);
    }
    previousProgram = static_cast<GLuint>(current);
  }
}

// Like a Hap Q Alpha source: the colour plane on the given unit, the alpha plane on the next.
class TwoPlaneSource : public PixelSource {
 public:
  TwoPlaneSource(RGBA8 colour, RGBA8 alpha)
      : PixelSource(1, 1, std::vector<RGBA8>{colour}), alpha_(1, 1, std::vector<RGBA8>{alpha}) {}
  bool bindTextureForTime(const MediaTime& time, GLenum unit) override {
    alpha_.bindTextureForTime(time, unit + 1);
    return PixelSource::bindTextureForTime(time, unit);
  }

 private:
  PixelSource alpha_;
};

TEST_F(DrawablesTest, HapQAlphaTakesItsAlphaFromTheSecondPlane) {
  Target target(8, 8);
  auto source = std::make_shared<TwoPlaneSource>(RGBA8{128, 128, 0, 200}, RGBA8{100, 0, 0, 255});
  source->setCodecSubType(fourCC("HapM"));
  TexturedPlane plane;
  plane.setTexture(source);
  TexturedPlaneDraw draw;
  draw.draw(plane);
  const RGBA8 got = target.at(4, 4);
  const RGBA8 expected{200, 200, 200, 100};
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(got[i], expected[i], 1) << "channel " << i;
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, 0);
  glDisable(GL_TEXTURE_2D);
  glActiveTexture(GL_TEXTURE0);
}

// A rectangle texture is addressed in pixels: the program scales the quad's normalised
// coordinates by the texture's size, so a 4 x 2 texture shows all its columns.
TEST_F(DrawablesTest, RectanglePicturesAreSampledAtTheirOwnSize) {
  const std::vector<RGBA8> texels = {kRed, kGreen, kBlue, kWhite, kRed, kGreen, kBlue, kWhite};
  auto source = std::make_shared<PixelSource>(4, 2, texels, GL_TEXTURE_RECTANGLE);
  source->setCodecSubType(fourCC("xRCT"));
  Target target(64, 64);
  TexturedPlane plane;
  plane.setTexture(source);
  TexturedPlaneDraw draw;
  draw.draw(plane);
  EXPECT_EQ(target.at(4, 32), kRed);
  EXPECT_EQ(target.at(20, 32), kGreen);
  EXPECT_EQ(target.at(36, 32), kBlue);
  EXPECT_EQ(target.at(60, 32), kWhite);
}

class MaskedSource : public PixelSource, public MaskedTextureSource {
 public:
  using PixelSource::PixelSource;
  double getCoreMLParamValueForCurrentMode() const override { return param; }
  double param = 0.0;
};

// A camera picture with its mask: the mask (on unit 1) becomes alpha, inverted when the source's
// mask mode asks for it.
TEST_F(DrawablesTest, MaskProgramTakesTheSourcesMaskParameter) {
  for (double param : {0.0, 1.0}) {
    SCOPED_TRACE(param);
    auto source = std::make_shared<MaskedSource>(1, 1, std::vector<RGBA8>{kRed}, GL_TEXTURE_RECTANGLE);
    source->setCodecSubType(fourCC("rCML"));
    source->param = param;
    PixelSource mask(1, 1, std::vector<RGBA8>{{64, 0, 0, 255}}, GL_TEXTURE_RECTANGLE);
    mask.bindTextureForTime(MediaTime::zero(), GL_TEXTURE1);
    glActiveTexture(GL_TEXTURE0);
    Target target(8, 8);
    mask.bindTextureForTime(MediaTime::zero(), GL_TEXTURE1);  // the camera binds unit 0 only
    glActiveTexture(GL_TEXTURE0);
    TexturedPlane plane;
    plane.setTexture(source);
    TexturedPlaneDraw draw;
    draw.draw(plane);
    const RGBA8 got = target.at(4, 4);
    EXPECT_EQ(got[0], 255);
    EXPECT_NEAR(got[3], param > 0.5 ? 255 - 64 : 64, 1);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    glActiveTexture(GL_TEXTURE0);
  }
}

// A camera whose mask is switched on and off between frames: each draw gives the program of the
// moment the picture's own size, so both programs sample every column.
TEST_F(DrawablesTest, ACameraSwitchingMaskOnAndOffKeepsItsTextureSize) {
  const std::vector<RGBA8> texels = {kRed, kGreen, kBlue, kWhite};
  auto camera = std::make_shared<MaskedSource>(4, 1, texels, GL_TEXTURE_RECTANGLE);
  PixelSource mask(1, 1, std::vector<RGBA8>{{255, 0, 0, 255}}, GL_TEXTURE_RECTANGLE);
  TexturedPlane plane;
  plane.setTexture(camera);
  TexturedPlaneDraw draw;
  for (const char* code : {"xRCT", "rCML", "xRCT", "rCML"}) {
    SCOPED_TRACE(code);
    camera->setCodecSubType(fourCC({code[0], code[1], code[2], code[3], 0}));
    Target target(64, 64);
    mask.bindTextureForTime(MediaTime::zero(), GL_TEXTURE1);
    glActiveTexture(GL_TEXTURE0);
    draw.draw(plane);
    EXPECT_EQ(target.at(4, 32), kRed);
    EXPECT_EQ(target.at(60, 32), kWhite);
  }
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_RECTANGLE, 0);
  glActiveTexture(GL_TEXTURE0);
}

TEST_F(DrawablesTest, MixerModesKeepTheirOwnValuesAndOutOfRangeModesSelectModeZero) {
  testing::LogCapture log;
  // Three modes: the real crossfade, a name with no resource, the crossfade again.
  TexturedPlaneMixer mixer({"cfXfade.frag", "cfMissing.frag", "cfXfade.frag"});
  ASSERT_EQ(mixer.modeCount(), 3u);
  ASSERT_NE(mixer.mode(0).shader, nullptr);
  EXPECT_EQ(mixer.mode(1).shader, nullptr);
  EXPECT_EQ(mixer.crossfadeType(), 0);
  EXPECT_EQ(mixer.shader(), mixer.mode(0).shader);
  // Uniforms the program lacks are placeholders that take values and never reach GL.
  EXPECT_EQ(mixer.crossfadeAmount()->location(), static_cast<uint32_t>(glGetUniformLocation(mixer.shader()->program(), "fade_start")));
  EXPECT_EQ(mixer.crossfadeLuma()->location(), Uniform::kNoLocation);
  mixer.crossfadeLuma()->setData(0.25f);
  EXPECT_EQ(mixer.crossfadeLuma()->data(), 0.25f);

  mixer.crossfadeAmount()->setData(0.7f);
  mixer.setCFType(2);
  EXPECT_EQ(mixer.crossfadeType(), 2);
  EXPECT_EQ(mixer.shader(), mixer.mode(2).shader);
  EXPECT_EQ(mixer.crossfadeAmount(), mixer.mode(2).amount);
  EXPECT_EQ(mixer.crossfadeAmount()->data(), 0.0f);  // mode 0's value stayed with mode 0

  mixer.setCFType(1);  // a mode without a program: usable, draws nothing of its own
  EXPECT_EQ(mixer.shader(), nullptr);
  mixer.crossfadeKey()->setData({1, 2, 3, 4});

  for (int32_t bad : {3, 26, -1, 1 << 30}) {
    mixer.setCFType(bad);
    EXPECT_EQ(mixer.crossfadeType(), 0) << bad;
    EXPECT_EQ(mixer.shader(), mixer.mode(0).shader) << bad;
    EXPECT_EQ(mixer.crossfadeAmount()->data(), 0.7f) << bad;
  }

  TexturedPlaneMixer empty(std::vector<std::string>{});
  empty.setCFType(5);
  EXPECT_EQ(empty.crossfadeType(), 0);
  EXPECT_EQ(empty.shader(), nullptr);
  ASSERT_NE(empty.crossfadeKey(), nullptr);
  empty.crossfadeKey()->setData({1, 1, 1, 1});
}

TEST_F(DrawablesTest, EveryMixerListHasItsModesAndItsModeZeroProgram) {
  testing::LogCapture log;  // modes whose shaders are not written yet log once each
  TexturedPlaneMixer crossfader;
  EXPECT_EQ(crossfader.modeCount(), 16u);
  EXPECT_EQ(std::string(kCrossfadeModeShaders[5]), "cfLumaB.frag");
  EXPECT_NE(crossfader.mode(0).shader, nullptr);
  TexturedPlaneMixer blender(shaderNames(kBlendModeShaders));
  EXPECT_EQ(blender.modeCount(), 26u);
  EXPECT_EQ(std::string(kBlendModeShaders[6]), "bmScreen.frag");
  EXPECT_NE(blender.mode(0).shader, nullptr);
  TexturedPlaneMixer feedback(shaderNames(kFeedbackModeShaders));
  EXPECT_EQ(feedback.modeCount(), 12u);
  EXPECT_EQ(std::string(kFeedbackModeShaders[4]), "cfWipeSideA.frag");
  EXPECT_NE(feedback.mode(0).shader, nullptr);
  // Out-of-range blend modes from the devices fall back to mode 0, never past the list.
  blender.setCFType(26);
  EXPECT_EQ(blender.shader(), blender.mode(0).shader);
}

// Blend mode 0: the layer over the picture below at the layer's strength.
TEST_F(DrawablesTest, NormalBlendPutsTheLayerOverThePictureBelow) {
  struct Case {
    RGBA8 below, layer;
    float strength;
    RGBA8 expected;
  };
  const Case cases[] = {
      {{0, 0, 255, 255}, {255, 0, 0, 255}, 1.0f, {255, 0, 0, 255}},
      {{0, 0, 255, 255}, {255, 0, 0, 255}, 0.0f, {0, 0, 255, 255}},
      {{0, 0, 255, 255}, {255, 0, 0, 255}, 0.5f, {128, 0, 128, 255}},
      {{0, 0, 255, 255}, {255, 0, 0, 128}, 1.0f, {128, 0, 127, 255}},
      {{0, 0, 0, 0}, {0, 255, 0, 255}, 0.25f, {0, 255, 0, 64}},
  };
  testing::LogCapture log;
  TexturedPlaneMixerDraw draw;
  TexturedPlaneMixer blender(shaderNames(kBlendModeShaders));
  for (const Case& c : cases) {
    Target target(4, 4);
    blender.setTexture(solid(c.below));
    blender.setTexture2(solid(c.layer));
    blender.setCFType(0);
    blender.crossfadeAmount()->setData(c.strength);
    draw.draw(blender);
    const RGBA8 got = target.at(2, 2);
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(got[i], c.expected[i], 1) << "case strength " << c.strength << " channel " << i;
  }
}

// The mixer covers the whole viewport whatever the camera set up, mixes its two textures by
// "fade_start", and keeps its own flip (its vertex program applies the fixed-function matrices).
TEST_F(DrawablesTest, MixerDrawsBothTexturesOverTheViewportAndKeepsItsFlip) {
  const std::vector<RGBA8> texelsA = {kRed, kGreen, kBlue, kWhite};
  struct Case {
    float amount;
    float scaleY;
    RGBA8 topLeft;
  };
  const Case cases[] = {
      {0.0f, 1.0f, kRed},     // side A, upright: top-left is texel (0, 0)
      {0.0f, -1.0f, kBlue},   // side A, flipped by the plane's scale
      {1.0f, 1.0f, {0, 0, 0, 255}},  // side B (opaque black)
  };
  TexturedPlaneMixerDraw draw;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.amount << " " << c.scaleY);
    Target target(100, 50);  // landscape: a camera quad would cover only the middle half
    TexturedPlaneMixer mixer({"cfXfade.frag"});
    mixer.setTexture(std::make_shared<PixelSource>(2, 2, texelsA));
    mixer.setTexture2(solid({0, 0, 0, 255}));
    mixer.setScale({1.0f, c.scaleY, 1.0f});
    mixer.setCFType(0);
    mixer.crossfadeAmount()->setData(c.amount);
    draw.draw(mixer);
    EXPECT_EQ(target.at(0, 49), c.topLeft);
    EXPECT_EQ(target.litColumns(), 100);
  }
}

TEST_F(DrawablesTest, ShaderPlaneBuildsItsProgramOnceAndRetriesAFailedBuild) {
  testing::LogCapture log;
  TexturedPlaneWithShader plane;
  EXPECT_EQ(plane.vShaderName(), "noTransformCF.vert");
  EXPECT_EQ(plane.fShaderName(), "DebugRGB.frag");
  auto shader = plane.getShader();
  ASSERT_NE(shader, nullptr);
  EXPECT_EQ(plane.getShader(), shader);
  EXPECT_EQ(shader->findUniform<Uniform1i>("sourceA")->data(), 0);

  TexturedPlaneWithShader broken("noTransformCF.vert", "noSuchShader.frag");
  EXPECT_EQ(broken.getShader(), nullptr);
  EXPECT_EQ(broken.getShader(), nullptr);
}

TEST_F(DrawablesTest, RenderNodeShowsItsPlanesLatestOutput) {
  auto plane = std::make_shared<TexturedPlane>();
  RenderNode node(plane);
  EXPECT_EQ(node.subType(), TextureSourceSubType::kRenderTarget);
  EXPECT_EQ(node.codecSubType(), kCodecRGBA);
  EXPECT_TRUE(node.codecSupportsAlpha());
  EXPECT_TRUE(node.needsAspectFit());
  EXPECT_TRUE(node.flipVertical());
  EXPECT_EQ(node.imageSize(), (SizeD{320, 240}));
  EXPECT_TRUE(node.updateForTime(MediaTime::zero()));
  EXPECT_FALSE(node.isReadyToDraw());
  EXPECT_FALSE(node.bindTextureForTime(MediaTime::zero(), GL_TEXTURE0));

  auto output = std::make_shared<TextureSourceFBO>(40, 10, false);
  output->BindFBO();
  testing::fillRect(0, 0, 40, 10, kGreen);
  plane->setLatestRenderOutput(output);
  EXPECT_TRUE(node.updateForTime(MediaTime::zero()));
  EXPECT_TRUE(node.isReadyToDraw());
  EXPECT_EQ(node.imageSize(), (SizeD{40, 10}));
  EXPECT_EQ(node.aspect(), 4.0);

  Target target(16, 16);
  TexturedPlane viewer;
  auto nodeSource = std::make_shared<RenderNode>(plane);
  nodeSource->updateForTime(MediaTime::zero());
  viewer.setTexture(nodeSource);
  TexturedPlaneDraw draw;
  draw.draw(viewer);
  EXPECT_EQ(target.at(8, 8), kGreen);
}

}  // namespace
}  // namespace tolvane
