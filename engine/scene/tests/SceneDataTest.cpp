// The scene data on a headless context: the sources it makes for addresses, the 512-source limit,
// removal deferred to the end of the frame, and taking planes out of the scene.

#include <gtest/gtest.h>

#include <functional>

#include "engine/render/DrawDelegates.h"
#include "testing/GLTest.h"
#include "engine/scene/SceneData.h"
#include "engine/scene/tests/SceneFixtures.h"
#include "engine/sources/TextureSourceAVF.h"
#include "engine/sources/TextureSourceDummy.h"
#include "engine/sources/TextureSourceHAP.h"
#include "engine/sources/TextureSourceImage.h"
#include "engine/sources/TextureSourceNoise.h"
#include "engine/sources/TextureSourceVT.h"
#include "engine/sources/capture/TextureSourceCaptureDevice.h"
#include "engine/sources/tests/MovieFixtures.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using L = LoadStatus;

// True when the source is of type T or derived from it, using dynamic_cast on the raw pointer.
template <typename T>
bool is(const std::shared_ptr<TextureSource>& source) {
  return dynamic_cast<T*>(source.get()) != nullptr;
}

// Counts the end-of-frame calls it gets.
class CountingSource : public TextureSource {
 public:
  // Returns true and counts how many times scene data asked this source to free its CPU resources.
  bool freeCPUResources() override {
    ++cpuFrees;
    return true;
  }
  // Returns true and counts the calls that scene data makes at the end of a frame to free unused
  // data.
  bool freeUnusedData() override {
    ++unusedFrees;
    return true;
  }
  int cpuFrees = 0;
  int unusedFrees = 0;
};

// Stands in for the sharing back end's input source: the scene data makes the sources of
// frame-sharing addresses only through the maker it is handed.
class SharedInputDouble : public TextureSource {
 public:
  // Keeps the context it was made with, so a test can check which context the maker was given.
  explicit SharedInputDouble(GLContext* context) : context(context) {}
  GLContext* context;
};

class SceneDataTest : public testing::GLTest {
 protected:
  // The test set-up's frame-sharing input maker, recording the addresses it was asked for.
  SyphonInputFactory sharedInputMaker() {
    // Returns a new double on every call and records each address in the order asked.
    return [this](const std::string& address, GLContext* context) -> std::shared_ptr<TextureSource> {
      sharedInputAddresses.push_back(address);
      return std::make_shared<SharedInputDouble>(context);
    };
  }
  std::vector<std::string> sharedInputAddresses;
};

TEST_F(SceneDataTest, ANewSceneHasEmptyListsAndTheCrossfadeMixer) {
  // Also catches the lines logged while the mixer is built.
  testing::LogCapture log;  // crossfade modes whose shaders are not written yet log once each
  SceneData data;
  EXPECT_EQ(data.totalPlayerCount(), 0);
  EXPECT_TRUE(data.TextureSources().empty());
  EXPECT_TRUE(data.ObjectData().empty());
  // Three composer layer lists exist from the start; the plane removal test fills entries 1 and 2.
  EXPECT_EQ(data.composerLayersMasterOutput().size(), 3u);
  EXPECT_EQ(data.fxStack(), nullptr);
  EXPECT_EQ(data.globalState(), nullptr);
  const auto& mixer = data.CrossfadeMixer();
  ASSERT_NE(mixer, nullptr);
  EXPECT_EQ(mixer->name(), "crossfadeMixer");
  // The mixer is flipped on the y axis, draws with blending off, has no texture of its own, and
  // caches its output in a 320 × 240 target.
  EXPECT_EQ(mixer->scale(), glm::vec3(1.0f, -1.0f, 1.0f));
  EXPECT_EQ(mixer->color(), glm::vec4(1.0f));
  EXPECT_FALSE(mixer->glstate().blendEnable());
  EXPECT_EQ(mixer->texture(), nullptr);
  EXPECT_TRUE(mixer->cacheRenderOutput());
  ASSERT_NE(mixer->latestRenderOutput(), nullptr);
  EXPECT_EQ(mixer->latestRenderOutput()->Width(), 320u);
  EXPECT_EQ(mixer->latestRenderOutput()->Height(), 240u);
  EXPECT_EQ(mixer->modeCount(), 16u);
  // The mixer shares its device state object with the scene data rather than holding a copy.
  EXPECT_EQ(mixer->deviceState(), data.CrossfadeMixerDeviceState());
  EXPECT_TRUE(data.CrossfadeMixerDeviceState()->active);
  EXPECT_EQ(data.CrossfadeMixerDeviceState()->trackNR, 666);
  EXPECT_EQ(data.CrossfadeMixerDeviceState()->opacity, 1.0f);
  EXPECT_EQ(data.CrossfadeMixerDeviceState()->blendMode, BlendMode::kNormal);
}

TEST_F(SceneDataTest, EachAddressGetsItsPlayerWithStatusAndAlpha) {
  const auto& f = testing::sceneFixtures();
  const auto& movies = testing::movieFixtures();
  struct Case {
    const char* name;
    std::string address;
    std::function<bool(const std::shared_ptr<TextureSource>&)> kindOk;
    L status;
    bool alpha;
    const char* log;  // a line the creation logs, or nullptr
  };
  // Oversized, text and missing files still get a source, a placeholder, and each logs a line; the
  // WAV gets a placeholder without any line checked.
  const Case cases[] = {
      {"PNG", f.png.string(), is<TextureSourceImage>, L::kVideoOrImage, false, nullptr},
      {"oversized PNG", f.widePng.string(), is<TextureSourceDummy>, L::kImageTooLarge, false, "Can't find player for"},
      {"WAV", f.wav.string(), is<TextureSourceDummy>, L::kAudioOnly, false, nullptr},
      {"text", f.text.string(), is<TextureSourceDummy>, L::kNothingPlayable, false, "Can't find player for"},
      {"missing", movies.missing().string(), is<TextureSourceDummy>, L::kUnreachable, false, "resource unreachable, error:"},
      {"Hap", f.hap.string(), is<TextureSourceHAP>, L::kVideoOrImage, false, nullptr},
      {"Hap Alpha", f.hapAlpha.string(), is<TextureSourceHAP>, L::kVideoOrImage, true, nullptr},
      {"ProRes 422", movies.prores422().string(), is<TextureSourceVT>, L::kVideoOrImage, true, nullptr},
      {"H.264", movies.h264().string(), is<TextureSourceAVF>, L::kVideoOrImage, false, nullptr},
      {"H.264 with audio", movies.withAudio().string(), is<TextureSourceAVF>, L::kVideoWithAudio, false, nullptr},
      {"camera", "CAMERA:///Cam", is<TextureSourceCaptureDevice>, L::kVideoOrImage, false, nullptr},
      {"frame sharing", "SYPHON:///Server", is<SharedInputDouble>, L::kVideoOrImage, true, nullptr},
  };
  // Keeps the lines logged while the scene data is set up out of the test output.
  testing::LogCapture quiet;
  SceneData data;
  // Without a maker the SYPHON address would get a placeholder; see the last test.
  data.setSyphonInputFactory(sharedInputMaker());
  int32_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    auto source = data.addTextureSourceWithURL(c.address, context(), MediaTime::zero());
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(c.kindOk(source));
    EXPECT_EQ(source->loadStatus(), c.status);
    EXPECT_EQ(source->codecSupportsAlpha(), c.alpha);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.contains(c.log)) << c.log;
    }
    // Every address, placeholders included, adds one source, so the count rises by one per case
    // and the new source is at the back of the list.
    EXPECT_EQ(data.totalPlayerCount(), ++count);
    EXPECT_EQ(data.TextureSources().back(), source);
  }
  // The PNG case, added first, is still at the front and is ready to draw, so an image is loaded
  // at once.
  EXPECT_TRUE(is<TextureSourceImage>(data.TextureSources().front()));
  EXPECT_TRUE(data.TextureSources().front()->isReadyToDraw());
  // The maker was called only once, for the one frame-sharing address, and was passed the test's
  // context.
  EXPECT_EQ(sharedInputAddresses, std::vector<std::string>{"SYPHON:///Server"});
  EXPECT_EQ(dynamic_cast<SharedInputDouble&>(*data.TextureSources().back()).context, context());
  // An empty address makes no source and leaves the count unchanged.
  EXPECT_EQ(data.addTextureSourceWithURL("", context(), MediaTime::zero()), nullptr);
  EXPECT_EQ(data.totalPlayerCount(), count);
}

TEST_F(SceneDataTest, AtMost512SourcesAreCounted) {
  testing::LogCapture log;
  SceneData data;
  std::vector<std::shared_ptr<TextureSource>> sources;
  // Fills every one of the 512 slots with placeholders.
  for (int i = 0; i < 512; ++i) sources.push_back(data.addTextureSource(std::make_shared<TextureSourceDummy>()));
  EXPECT_EQ(data.totalPlayerCount(), 512);
  EXPECT_NE(sources.back(), nullptr);
  // Clears the earlier lines so that the count below sees only the three refusals.
  log.clear();

  // Each of the three ways of adding a source is refused at the limit, and each refusal logs the
  // same line.
  EXPECT_EQ(data.addTextureSource(std::make_shared<TextureSourceDummy>()), nullptr);
  EXPECT_EQ(data.addTextureSourceWithURL("CAMERA:///Cam", context(), MediaTime::zero()), nullptr);
  EXPECT_EQ(data.addTextureSourceNoiseOnLocalContext(context()), nullptr);
  EXPECT_EQ(log.count("Can't create a new player, maximum already reached."), 3u);
  EXPECT_EQ(data.totalPlayerCount(), 512);
  // A null source is refused too, at the limit as below it.
  EXPECT_EQ(data.addTextureSource(nullptr), nullptr);

  // Removing one source lowers the count at once, even though the source itself is only released
  // at the end of the frame, so a new source fits again.
  EXPECT_TRUE(data.removeTextureSourceByRef(sources[7]));
  EXPECT_EQ(data.totalPlayerCount(), 511);
  auto noise = data.addTextureSourceNoiseOnLocalContext(context());
  ASSERT_NE(noise, nullptr);
  EXPECT_TRUE(is<TextureSourceNoise>(noise));
  EXPECT_EQ(data.totalPlayerCount(), 512);
}

TEST_F(SceneDataTest, RemovalClearsPlanesAndIsDeferredToTheEndOfTheFrame) {
  testing::LogCapture log;
  SceneData data;
  auto source = std::make_shared<CountingSource>();
  auto other = std::make_shared<CountingSource>();
  ASSERT_NE(data.addTextureSource(source), nullptr);
  ASSERT_NE(data.addTextureSource(other), nullptr);
  auto first = std::make_shared<TexturedPlane>();
  auto second = std::make_shared<TexturedPlane>();
  // source is referenced by first's texture and by second's second texture; other only by second's
  // first texture.
  first->setTexture(source);
  second->setTexture(other);
  second->setTexture2(source);
  data.ObjectData() = {first, second};

  std::weak_ptr<TextureSource> watch = source;
  // Removal clears every plane slot that pointed at the source and leaves the slots that point
  // elsewhere. The source leaves the source list and waits in the cleanup list.
  EXPECT_TRUE(data.removeTextureSourceByRef(source));
  EXPECT_EQ(first->texture(), nullptr);
  EXPECT_EQ(second->texture(), other);
  EXPECT_EQ(second->texture2(), nullptr);
  EXPECT_EQ(data.totalPlayerCount(), 1);
  EXPECT_EQ(data.TextureSources().size(), 1u);
  ASSERT_EQ(data.TextureSourcesToCleanup().size(), 1u);
  // Once moved to the cleanup list, the source is no longer in the source list, so a second
  // removal finds nothing.
  EXPECT_FALSE(data.removeTextureSourceByRef(source));  // not ours any more
  EXPECT_FALSE(data.removeTextureSourceByRef(std::make_shared<CountingSource>()));
  EXPECT_EQ(data.totalPlayerCount(), 1);

  CountingSource* removed = source.get();
  // With the test's own reference dropped, only the cleanup list keeps the source alive.
  source.reset();
  EXPECT_FALSE(watch.expired());  // kept alive until the frame ends
  EXPECT_EQ(removed->cpuFrees, 0);
  // The end of the frame releases the sources in the cleanup list and asks each remaining source
  // to free unused data, but not to free CPU resources.
  EXPECT_TRUE(data.freeUnusedData());
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(data.TextureSourcesToCleanup().empty());
  EXPECT_EQ(other->unusedFrees, 1);
  EXPECT_EQ(other->cpuFrees, 0);
}

TEST_F(SceneDataTest, TheReleasedSourceFreesItsFramesFirst) {
  testing::LogCapture log;
  SceneData data;
  auto source = std::make_shared<CountingSource>();
  data.addTextureSource(source);
  data.removeTextureSourceByRef(source);
  // At the end of the frame the removed source is asked to free its CPU resources, not its unused
  // data. It is asked once only, because the cleanup list is empty afterwards.
  data.freeUnusedData();
  EXPECT_EQ(source->cpuFrees, 1);
  EXPECT_EQ(source->unusedFrees, 0);
  data.freeUnusedData();
  EXPECT_EQ(source->cpuFrees, 1);
}

TEST_F(SceneDataTest, RemovingAPlaneTakesItOutOfEveryList) {
  testing::LogCapture log;
  SceneData data;
  auto player = data.addTextureSource(std::make_shared<TextureSourceDummy>());
  auto plane = std::make_shared<TexturedPlane>();
  plane->setTexture(player);
  plane->setDrawDelegate(std::make_shared<SimpleObjectDraw>());
  auto mixer = std::make_shared<TexturedPlaneMixer>(std::vector<std::string>{"cfXfade.frag"});
  auto shared = std::make_shared<TextureSourceDummy>();
  data.addTextureSource(shared);
  mixer->setTexture(shared);
  // Both objects go into all six lists, so the removal below has to take the plane out of every
  // one of them.
  for (auto* list : {&data.ObjectData(), &data.PlayerObjects(), &data.activeObjects(), &data.groupTrackObjects(),
                     &data.composerLayersMasterOutput()[1], &data.composerLayersMasterOutput()[2]}) {
    list->push_back(plane);
    list->push_back(mixer);
  }

  // Removing a plane clears its draw delegate and its texture, and sends its player to the cleanup
  // list, so the count falls from 2 to 1.
  EXPECT_TRUE(data.removeGLObject(plane));
  EXPECT_EQ(plane->drawDelegate(), nullptr);
  EXPECT_EQ(plane->texture(), nullptr);
  EXPECT_EQ(data.totalPlayerCount(), 1);  // the plain track plane's player went with it
  ASSERT_EQ(data.TextureSourcesToCleanup().size(), 1u);
  EXPECT_EQ(data.TextureSourcesToCleanup()[0], player);
  for (auto* list : {&data.ObjectData(), &data.PlayerObjects(), &data.activeObjects(), &data.groupTrackObjects(),
                     &data.composerLayersMasterOutput()[1], &data.composerLayersMasterOutput()[2]})
    EXPECT_EQ(*list, SceneData::Planes{mixer});

  // Removing the mixer takes it out of the lists but keeps its texture, and its source stays
  // counted.
  EXPECT_TRUE(data.removeGLObject(mixer));  // a mixer's textures are not its own
  EXPECT_EQ(mixer->texture(), shared);
  EXPECT_EQ(data.totalPlayerCount(), 1);
  EXPECT_TRUE(data.ObjectData().empty());
}

TEST_F(SceneDataTest, UnknownPlayerKindsGetAPlaceholder) {
  testing::LogCapture log;
  SceneData data;
  // 0, 9 and -1 are cast into PlayerKind; each gets a placeholder and logs one line.
  for (int kind : {0, 9, -1}) {
    auto source = data.makePlayer(static_cast<PlayerKind>(kind), "/some/file.mov", 0, context(), MediaTime::zero());
    EXPECT_TRUE(is<TextureSourceDummy>(source)) << kind;
  }
  EXPECT_EQ(log.count("Can't find player for /some/file.mov"), 3u);
}

// Without a frame-sharing input maker, or with one that makes nothing, a frame-sharing address
// loads as a placeholder (logged); its status and alpha flag still come from the player choice.
TEST_F(SceneDataTest, FrameSharingAddressesWithoutAMakerGetAPlaceholder) {
  struct Case {
    const char* name;
    SyphonInputFactory maker;
  };
  // A maker that is not set, and a maker that returns null, must both end in a placeholder.
  const Case cases[] = {
      {"no maker", nullptr},
      {"maker makes nothing", [](const std::string&, GLContext*) -> std::shared_ptr<TextureSource> { return nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    SceneData data;
    data.setSyphonInputFactory(c.maker);
    auto source = data.addTextureSourceWithURL("SYPHON:///Server", context(), MediaTime::zero());
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(is<TextureSourceDummy>(source));
    EXPECT_FALSE(is<SharedInputDouble>(source));
    // The status and the alpha flag match what the player choice gives a frame-sharing address,
    // even though the source is a placeholder.
    EXPECT_EQ(source->loadStatus(), L::kVideoOrImage);
    EXPECT_TRUE(source->codecSupportsAlpha());
    EXPECT_EQ(log.count("Can't find player for SYPHON:///Server"), 1u);
  }
}

}  // namespace
}  // namespace tolvane
