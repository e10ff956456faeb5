// ISF effect planes on a headless context: every fixture compiles, and pictures read back after
// the plane has run its passes with a chain's buffers: pass-through, a half-size first pass, a
// persistent buffer over frames and after a rebuild, imported images on their units, the standard
// values as colours, and an input of each type changing the picture.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/effects/isf/FxISFDeviceHandler.h"
#include "engine/effects/isf/ISFShaderTools.h"
#include "engine/effects/isf/TexturedPlaneWithShaderISF.h"
#include "engine/effects/tests/IsfFixtures.h"
#include "engine/platform/NotificationCenter.h"
#include "engine/sources/TextureSourceColor.h"
#include "testing/GLTest.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::RGBA8;

constexpr uint32_t kW = 64;
constexpr uint32_t kH = 32;

// A chain's buffers, as the effect-chain renderer lends them to a plane.
struct ChainBuffers {
  std::shared_ptr<TextureSourceFBO> write = std::make_shared<TextureSourceFBO>(kW, kH, false);
  TextureSourcePoolFBO pool;
  std::shared_ptr<TextureSource> blank;
  explicit ChainBuffers(uint32_t temporaries) : pool(temporaries) {
    pool.setWorkingFBO(std::make_shared<TextureSourceFBO>(kW, kH, false));
    blank = std::make_shared<TextureSourceColor>(TextureSourceColor::Color{0, 0, 0, 0}, SizeD{kW, kH},
                                                 GLContext::current());
  }
};

class IsfPlaneTest : public testing::GLTest {
 protected:
  void SetUp() override {
    GLTest::SetUp();
    input_ = std::make_shared<TextureSourceFBO>(kW, kH, false);
    input_->BindFBO();
    // Left half red, right half blue; the bottom row (row 0) green.
    testing::fillRect(0, 0, kW / 2, kH, {255, 0, 0, 255});
    testing::fillRect(kW / 2, 0, kW / 2, kH, {0, 0, 255, 255});
    testing::fillRect(0, 0, kW, 1, {0, 255, 0, 255});
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  void TearDown() override {
    input_.reset();
    GLTest::TearDown();
  }

  // Loads a shader file written into dir and makes its handler and plane.
  struct Effect {
    std::shared_ptr<FxISFDeviceHandler> handler;
    std::shared_ptr<TexturedPlaneWithShaderISF> plane;
  };
  Effect make(const std::filesystem::path& path) {
    ISFShaderTools loader(path.string());
    EXPECT_EQ(loader.status(), 0) << path;
    Effect e;
    e.handler = std::make_shared<FxISFDeviceHandler>(loader.getDictionary());
    e.plane = std::make_shared<TexturedPlaneWithShaderISF>(loader.getDictionary());
    return e;
  }

  // One frame: values, time, then the passes; the effect's output, read back.
  std::vector<uint8_t> frame(Effect& e, ChainBuffers& chain, float time = 1.0f, uint64_t frameNs = 1000) {
    e.plane->updateValuesUsingDeviceParameters(e.handler->parametersForTime(frameNs).parameters);
    e.plane->setTextureDims({kW, kH});
    e.plane->setShaderTime(time);
    e.plane->setShaderDate({2026, 12, 15, 3600});
    EXPECT_GE(e.plane->multipassRender(), 0);
    if (!e.plane->isActive()) return {};
    for (GLenum mode : {GL_TEXTURE, GL_MODELVIEW, GL_PROJECTION}) {
      glMatrixMode(mode);
      glLoadIdentity();
    }
    FxChainPasses lent{chain.write, chain.pool, chain.blank, SizeD{kW, kH}, input_, input_};
    e.plane->runOwnPasses(lent);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    auto* out = dynamic_cast<TextureSourceFBO*>(lent.effectInput.get());
    EXPECT_TRUE(out);
    if (!out) return {};
    lastSize_ = {out->Width(), out->Height()};
    return testing::readTexture(out->RenderTexture());
  }
  RGBA8 at(const std::vector<uint8_t>& pixels, uint32_t x, uint32_t y) const {
    const size_t i = (static_cast<size_t>(y) * lastSize_.first + x) * 4;
    if (i + 3 >= pixels.size()) return {0, 0, 0, 0};
    return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
  }
  void update(Effect& e, std::initializer_list<std::string> words) {
    SCOPED_TRACE(*words.begin());
    Words w{"/device1", "fx", "update_parameter", "k"};
    w.insert(w.end(), words);
    FxError error = FxError::kNone;
    e.handler->updateParameter(w, error);
    EXPECT_EQ(error, FxError::kNone);
  }

  testing::TempDir dir_;
  std::shared_ptr<TextureSourceFBO> input_;
  std::pair<uint32_t, uint32_t> lastSize_{kW, kH};
};

void expectNear(RGBA8 actual, RGBA8 expected, int tolerance = 2) {
  for (int c = 0; c < 4; ++c)
    EXPECT_NEAR(actual[static_cast<size_t>(c)], expected[static_cast<size_t>(c)], tolerance) << "channel " << c;
}

void writePng(const std::filesystem::path& path, const char* color, int w = 8, int h = 4) {
  std::filesystem::create_directories(path.parent_path());
  const std::string command = "ffmpeg -v error -f lavfi -i color=c=" + std::string(color) + ":s=" + std::to_string(w) +
                              "x" + std::to_string(h) + " -frames:v 1 -y '" + path.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

TEST_F(IsfPlaneTest, EveryFixtureCompilesAndRuns) {
  writePng(dir_ / "lut.png", "red");
  writePng(dir_ / "images/overlay.png", "lime");
  for (const auto& fixture : isffixtures::all()) {
    SCOPED_TRACE(fixture.name);
    testing::LogCapture log;
    auto path = dir_.write(fixture.name, fixture.fragment);
    if (fixture.vertex) dir_.write(std::filesystem::path(fixture.name).replace_extension("vs").string(), fixture.vertex);
    Effect e = make(path);
    ASSERT_TRUE(e.plane->getShader()) << (log.lines().empty() ? "" : log.lines().back());
    ChainBuffers chain(e.plane->tempBufferCount());
    auto pixels = frame(e, chain);
    EXPECT_FALSE(pixels.empty());
    EXPECT_FALSE(log.contains("does not compile"));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  }
}

TEST_F(IsfPlaneTest, PassThroughKeepsThePicture) {
  Effect e = make(dir_.write("p.fs", isffixtures::kPassThrough));
  ChainBuffers chain(0);
  auto out = frame(e, chain);
  ASSERT_EQ(lastSize_, (std::pair<uint32_t, uint32_t>{kW, kH}));
  expectNear(at(out, 3, 10), {255, 0, 0, 255});
  expectNear(at(out, 60, 10), {0, 0, 255, 255});
  expectNear(at(out, 10, 0), {0, 255, 0, 255});
  expectNear(at(out, 10, kH - 1), {255, 0, 0, 255});
  // Switched off: the plane reports inactive.
  update(e, {"state", "0"});
  EXPECT_TRUE(frame(e, chain).empty());
}

TEST_F(IsfPlaneTest, HalfSizeFirstPassAndStandardValuesAsColours) {
  Effect e = make(dir_.write("two.fs", R"isf(/*{
	"INPUTS": [{"NAME": "inputImage", "TYPE": "image"}],
	"PASSES": [{"TARGET": "halfRes", "WIDTH": "$WIDTH/2", "HEIGHT": "$HEIGHT/2"}, {}]
}*/
void main() {
	if (PASSINDEX == 0)
		gl_FragColor = vec4(RENDERSIZE.x / 255.0, RENDERSIZE.y / 255.0, float(PASSINDEX + 7) / 255.0, 1.0);
	else
		gl_FragColor = vec4(IMG_THIS_PIXEL(halfRes).rgb, float(PASSINDEX) / 255.0 + IMG_SIZE(halfRes).x / 255.0);
}
)isf"));
  ChainBuffers chain(e.plane->tempBufferCount());
  auto out = frame(e, chain);
  const auto sizes = e.plane->passSizes();
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], (IsfSize{32, 16}));
  EXPECT_EQ(sizes[1], (IsfSize{64, 32}));
  EXPECT_EQ(lastSize_, (std::pair<uint32_t, uint32_t>{kW, kH}));
  // Pass 0 drew at 32 x 16 with PASSINDEX 0; pass 1 read it through its sampler (size 32 wide).
  expectNear(at(out, 10, 10), {32, 16, 7, 33}, 1);

  // TIME, FRAMEINDEX and TIMEDELTA as colours, in a one-pass shader.
  Effect clock = make(dir_.write("clock.fs", R"isf(/*{"INPUTS": []}*/
void main() { gl_FragColor = vec4(TIME / 10.0, float(FRAMEINDEX) / 255.0, TIMEDELTA / 10.0, DATE.y / 255.0); }
)isf"));
  ChainBuffers single(0);
  auto first = frame(clock, single, 2.0f);
  expectNear(at(first, 5, 5), {51, 1, 51, 12}, 1);  // TIMEDELTA is TIME at the first frame
  auto second = frame(clock, single, 5.0f);
  expectNear(at(second, 5, 5), {128, 2, 77, 12}, 1);
}

TEST_F(IsfPlaneTest, PersistentBufferAccumulatesAndStartsAfreshAfterARebuild) {
  const char* text = R"isf(/*{
	"INPUTS": [{"NAME": "inputImage", "TYPE": "image"}],
	"PASSES": [{"TARGET": "acc", "PERSISTENT": true}, {}]
}*/
void main() {
	if (PASSINDEX == 0) gl_FragColor = IMG_THIS_PIXEL(acc) + vec4(20.0 / 255.0);
	else gl_FragColor = IMG_THIS_PIXEL(acc);
}
)isf";
  auto path = dir_.write("acc.fs", text);
  Effect e = make(path);
  ChainBuffers chain(e.plane->tempBufferCount());
  for (int n = 1; n <= 3; ++n) {
    auto out = frame(e, chain, static_cast<float>(n));
    expectNear(at(out, 20, 20), {static_cast<uint8_t>(20 * n), static_cast<uint8_t>(20 * n),
                                 static_cast<uint8_t>(20 * n), static_cast<uint8_t>(20 * n)}, 1);
  }
  // A change of the chain's structure makes a new plane: the buffer starts from transparent black.
  Effect again = make(path);
  auto out = frame(again, chain);
  expectNear(at(out, 20, 20), {20, 20, 20, 20}, 1);

  // The same with a 32-bit float buffer: steps too small for 8 bits still add up.
  Effect fine = make(dir_.write("fine.fs", R"isf(/*{
	"INPUTS": [],
	"PASSES": [{"TARGET": "acc", "PERSISTENT": true, "FLOAT": true}, {}]
}*/
void main() {
	if (PASSINDEX == 0) gl_FragColor = IMG_THIS_PIXEL(acc) + vec4(0.3 / 255.0);
	else gl_FragColor = IMG_THIS_PIXEL(acc) * 10.0;
}
)isf"));
  ChainBuffers floatChain(0);
  std::vector<uint8_t> last;
  for (int n = 1; n <= 5; ++n) last = frame(fine, floatChain);
  expectNear(at(last, 1, 1), {15, 15, 15, 15}, 2);  // 5 x 0.3 x 10 = 15
}

TEST_F(IsfPlaneTest, ImportedImagesAndBuffersOnTheirUnits) {
  writePng(dir_ / "a.png", "red");
  writePng(dir_ / "sub/b.png", "lime");
  auto path = dir_.write("units.fs", R"isf(/*{
	"INPUTS": [{"NAME": "inputImage", "TYPE": "image"}],
	"IMPORTED": {"imgA": {"PATH": "a.png"}, "x": {"NAME": "imgB", "PATH": "sub/b.png"}},
	"PASSES": [{"TARGET": "T", "WIDTH": 8, "HEIGHT": 8}, {"TARGET": "P", "PERSISTENT": true}, {}]
}*/
void main() {
	if (PASSINDEX == 0) { gl_FragColor = vec4(0.0, 0.0, 1.0, 1.0); return; }
	if (PASSINDEX == 1) { gl_FragColor = vec4(0.5, 0.5, 0.0, 1.0); return; }
	vec2 uv = isf_FragNormCoord;
	if (uv.x < 0.25) gl_FragColor = IMG_NORM_PIXEL(imgA, uv);
	else if (uv.x < 0.5) gl_FragColor = IMG_NORM_PIXEL(imgB, uv);
	else if (uv.x < 0.75) gl_FragColor = IMG_NORM_PIXEL(T, uv);
	else gl_FragColor = IMG_NORM_PIXEL(P, uv) + vec4(IMG_SIZE(imgA).x / 255.0, IMG_SIZE(T).y / 255.0, 0.0, 0.0);
}
)isf");
  Effect e = make(path);
  ChainBuffers chain(e.plane->tempBufferCount());
  auto first = frame(e, chain);
  expectNear(at(first, 4, 16), {255, 0, 0, 255});
  expectNear(at(first, 20, 16), {0, 255, 0, 255});
  expectNear(at(first, 36, 16), {0, 0, 255, 255});
  // The persistent target as its pass drew it, plus the widths of the image (8) and of T (8).
  expectNear(at(first, 52, 16), {136, 136, 0, 255});

  // The images were decoded when the file was loaded: one gone since then still shows, as the
  // plane never reads a file.
  ISFShaderTools loader(path.string());
  ASSERT_EQ(loader.status(), 0);
  std::filesystem::remove(dir_ / "sub/b.png");
  Effect kept{std::make_shared<FxISFDeviceHandler>(loader.getDictionary()),
              std::make_shared<TexturedPlaneWithShaderISF>(loader.getDictionary())};
  ChainBuffers chain2(kept.plane->tempBufferCount());
  expectNear(at(frame(kept, chain2), 20, 16), {0, 255, 0, 255});

  // An image that cannot be decoded shows the placeholder picture in its place.
  dir_.write("sub/b.png", "not a picture");
  Effect missing = make(path);
  ChainBuffers chain3(missing.plane->tempBufferCount());
  auto placeholder = frame(missing, chain3);
  const RGBA8 p = at(placeholder, 20, 16);
  expectNear(at(placeholder, 4, 16), {255, 0, 0, 255});
  // The placeholder is a magenta and black checker (filtered: some magenta-grey), never green.
  EXPECT_LT(p[1], 10);
  EXPECT_NEAR(p[0], p[2], 3);
  EXPECT_EQ(p[3], 255);
}

TEST_F(IsfPlaneTest, AnInputOfEachTypeChangesThePicture) {
  Effect e = make(dir_.write("inputs.fs", isffixtures::all()[1].fragment));
  ChainBuffers chain(0);
  expectNear(at(frame(e, chain), 3, 10), {255, 0, 0, 255});
  struct Step {
    std::initializer_list<std::string> words;
    RGBA8 expected;
  };
  const Step steps[] = {
      {{"mode", "1", "0", "0"}, {128, 128, 128, 255}},             // long: the grey of "level"
      {{"level", "0.25", "0", "0"}, {64, 64, 64, 255}},            // float
      {{"invert", "1", "0", "0"}, {191, 191, 191, 255}},           // bool
      {{"tint", "1", "0", "0", "1", "0", "0"}, {191, 0, 0, 255}},  // color
      {{"invert", "0", "0", "0"}, {64, 0, 0, 255}},
  };
  for (const auto& step : steps) {
    update(e, step.words);
    expectNear(at(frame(e, chain), 3, 10), step.expected, 2);
  }
  // point2D: mode 2 shows the distance to "center"; moving it to x = 0 darkens the left edge.
  update(e, {"mode", "2", "0", "0"});
  EXPECT_GT(at(frame(e, chain), 0, 16)[0], 100);
  update(e, {"center", "0", "0", "0", "0"});
  EXPECT_LT(at(frame(e, chain), 0, 16)[0], 20);
  // event: white (times the red tint) in exactly one frame.
  update(e, {"flash", "1", "0", "0"});
  expectNear(at(frame(e, chain), 0, 16), {255, 0, 0, 255}, 2);
  EXPECT_LT(at(frame(e, chain), 0, 16)[0], 20);
}

TEST_F(IsfPlaneTest, NoPassesPassTheInputOnAndATargetNamedTwiceKeepsThePoolWhole) {
  Effect none = make(dir_.write("none.fs", "/*{\"INPUTS\":[],\"PASSES\":[]}*/\nvoid main(){ gl_FragColor = vec4(1.0); }\n"));
  EXPECT_EQ(none.plane->multipassRender(), 0);
  ChainBuffers chain(0);
  none.plane->updateValuesUsingDeviceParameters(none.handler->parametersForTime(1000).parameters);
  FxChainPasses lent{chain.write, chain.pool, chain.blank, SizeD{kW, kH}, input_, input_};
  none.plane->runOwnPasses(lent);
  EXPECT_EQ(lent.passesDrawn, 0);
  EXPECT_EQ(lent.effectInput, std::static_pointer_cast<TextureSource>(input_));

  // Passes 0 and 1 both write "T"; a pass reads its own target as transparent black, so pass 1
  // draws (10, 0, 0, 0), which pass 2 reads; one buffer serves the name throughout.
  Effect twice = make(dir_.write("twice.fs", R"isf(/*{
	"INPUTS": [],
	"PASSES": [{"TARGET": "T"}, {"TARGET": "T"}, {"TARGET": "U"}, {}]
}*/
void main() {
	if (PASSINDEX == 0) gl_FragColor = vec4(10.0 / 255.0, 0.0, 0.0, 1.0);
	else if (PASSINDEX == 1) gl_FragColor = IMG_THIS_PIXEL(T) + vec4(10.0 / 255.0, 0.0, 0.0, 0.0);
	else if (PASSINDEX == 2) gl_FragColor = IMG_THIS_PIXEL(T) + vec4(0.0, 5.0 / 255.0, 0.0, 0.0);
	else gl_FragColor = IMG_THIS_PIXEL(U) + IMG_THIS_PIXEL(T) * vec4(0.0, 0.0, 1.0, 0.0);
}
)isf"));
  EXPECT_EQ(twice.plane->tempBufferNames(), (std::vector<std::string>{"T", "U"}));
  ChainBuffers pooled(twice.plane->tempBufferCount());
  for (int frameNumber = 0; frameNumber < 3; ++frameNumber) {
    auto out = frame(twice, pooled);
    expectNear(at(out, 5, 5), {10, 5, 0, 0}, 1);
    EXPECT_EQ(pooled.pool.size(), 2u);
    ASSERT_TRUE(pooled.pool.workingFBO());
  }
}

TEST_F(IsfPlaneTest, ShaderThatDoesNotCompileIsReportedOnceAndLeftOut) {
  testing::LogCapture log;
  Effect e = make(dir_.write("broken.fs", "/*{\"INPUTS\":[]}*/\nvoid main() { gl_FragColor = vec4(undefinedThing); }\n"));
  EXPECT_FALSE(e.plane->getShader());
  EXPECT_FALSE(e.plane->isActive());
  ChainBuffers chain(0);
  EXPECT_TRUE(frame(e, chain).empty());
  EXPECT_TRUE(frame(e, chain).empty());
  EXPECT_EQ(log.count("does not compile"), 1u);
  EXPECT_TRUE(log.contains("undefinedThing")) << (log.lines().empty() ? "" : log.lines().back());
}

// A trail whose last pass draws into its persistent target: the effect's output is that target,
// copied into the chain's 8-bit buffer. Half of the picture now and half of the trail before:
// 1/2 of the input in the first frame, 3/4 in the second. A 32-bit float target shows the same
// picture as an 8-bit one, frame by frame.
TEST_F(IsfPlaneTest, AFloatPersistentLastPassShowsWhatAnEightBitOneShows) {
  auto trail = [&](const char* name, bool floatingPoint) {
    return make(dir_.write(name, std::string(R"isf(/*{
	"INPUTS": [{"NAME": "inputImage", "TYPE": "image"}],
	"PASSES": [{"TARGET": "trail", "PERSISTENT": true, "FLOAT": )isf") +
                                      (floatingPoint ? "true" : "false") + R"isf(}]
}*/
void main() {
	gl_FragColor = vec4(mix(IMG_THIS_PIXEL(inputImage).rgb, IMG_THIS_PIXEL(trail).rgb, 0.5), 1.0);
}
)isf"));
  };
  Effect eight = trail("trail8.fs", false);
  Effect wide = trail("trailFloat.fs", true);
  ChainBuffers eightChain(eight.plane->tempBufferCount());
  ChainBuffers wideChain(wide.plane->tempBufferCount());
  const std::pair<RGBA8, RGBA8> expected[] = {
      {{128, 0, 0, 255}, {0, 0, 128, 255}},  // left red, right blue, halved
      {{191, 0, 0, 255}, {0, 0, 191, 255}},  // three quarters
  };
  for (const auto& [left, right] : expected) {
    const auto fromEight = frame(eight, eightChain);
    const auto fromFloat = frame(wide, wideChain);
    SCOPED_TRACE(std::to_string(left[0]));
    expectNear(at(fromEight, 10, 16), left, 2);
    expectNear(at(fromEight, 50, 16), right, 2);
    expectNear(at(fromFloat, 10, 16), at(fromEight, 10, 16), 2);
    expectNear(at(fromFloat, 50, 16), at(fromEight, 50, 16), 2);
    expectNear(at(fromFloat, 30, 0), at(fromEight, 30, 0), 2);  // the green bottom row
  }
}

// Pass sizes far beyond the picture (an overflowing factor, a million times, 1e308, one of them
// a float target) are drawn within 4 x the picture's bytes, with one log line, and the effect
// still shows a picture.
TEST_F(IsfPlaneTest, HugePassSizesStayWithinFourPicturesOfMemory) {
  testing::LogCapture log;
  Effect e = make(dir_.write("huge.fs", R"isf(/*{
	"INPUTS": [{"NAME": "inputImage", "TYPE": "image"}],
	"PASSES": [
		{"TARGET": "a", "WIDTH": "$WIDTH*99999999999999999999", "HEIGHT": "$HEIGHT*99999999999999999999"},
		{"TARGET": "b", "FLOAT": true, "PERSISTENT": true, "WIDTH": "$WIDTH*1000000", "HEIGHT": "$HEIGHT*1000000"},
		{"WIDTH": "1e308", "HEIGHT": "1e308"}
	]
}*/
void main() {
	if (PASSINDEX == 0) gl_FragColor = vec4(1.0, 0.0, 0.0, 1.0);
	else if (PASSINDEX == 1) gl_FragColor = IMG_THIS_NORM_PIXEL(a);
	else gl_FragColor = IMG_THIS_NORM_PIXEL(b) + IMG_THIS_NORM_PIXEL(inputImage) * vec4(0.0, 0.0, 1.0, 0.0);
}
)isf"));
  ChainBuffers chain(e.plane->tempBufferCount());
  const double budget = 4.0 * kW * kH * 4;
  for (int n = 0; n < 3; ++n) {
    auto out = frame(e, chain);
    ASSERT_FALSE(out.empty());
    const auto sizes = e.plane->passSizes();
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_LE(isfPassBytes(sizes[0], false) + isfPassBytes(sizes[1], true), budget);
    EXPECT_LE(isfPassBytes(sizes[2], false), budget);
    EXPECT_GE(sizes[0].width, 1.0);
    // The targets keep their proportions: each as wide as it is high, over the picture's 2 : 1.
    EXPECT_NEAR(sizes[0].width / sizes[0].height, sizes[1].width / sizes[1].height, 0.1);
    auto persistent = e.plane->persistentBuffer("b");
    ASSERT_TRUE(persistent);
    EXPECT_LE(16.0 * persistent->Width() * persistent->Height(), budget);
    // Red from "a" through the float target "b", blue from the input's right half.
    expectNear(at(out, lastSize_.first / 4, lastSize_.second / 2), {255, 0, 0, 255}, 2);
  }
  EXPECT_EQ(log.count("drawn smaller"), 1u);
}

// Passes of different sizes keep their buffers from frame to frame: after the first frames no
// buffer changes its size (a change would allocate its texture anew).
TEST_F(IsfPlaneTest, PassesOfDifferentSizesAllocateNothingFrameAfterFrame) {
  Effect e = make(dir_.write("sizes.fs", isffixtures::all()[2].fragment));  // half-size first pass
  ChainBuffers chain(e.plane->tempBufferCount());
  for (int n = 0; n < 2; ++n) frame(e, chain);
  std::atomic<int> allocations{0};
  const int token = NotificationCenter::shared().addObserver<ResourceTrackerNotice>(
      [&](const ResourceTrackerNotice& notice) {
        if (notice.gpuAllocBytes) ++allocations;
      });
  for (int n = 0; n < 4; ++n) EXPECT_FALSE(frame(e, chain).empty());
  NotificationCenter::shared().removeObserver(token);
  EXPECT_EQ(allocations.load(), 0);
}

}  // namespace
}  // namespace tolvane
