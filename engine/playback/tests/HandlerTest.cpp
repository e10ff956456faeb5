// The track handler in-process, against a fake Scene and a fake router: its key table, the slot
// model and its replies, and its per-frame state driven by chosen frame times (no wall clock).

#include "engine/playback/Handler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <tuple>

#include "engine/platform/Log.h"
#include "engine/playback/tests/PlaybackFakes.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::FakeClock;
using testing::FakeRouter;
using testing::FakeScene;
using testing::LogCapture;
using testing::TempDir;

constexpr uint64_t kMs = 1'000'000;

// Width and height from a PNG file's header.
std::pair<uint32_t, uint32_t> pngSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 24 || bytes.substr(1, 3) != "PNG") return {0, 0};
  auto u32 = [&](size_t at) {
    return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
           (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
  };
  return {u32(16), u32(20)};
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler = makeHandler(7);
  }
  std::shared_ptr<Handler> makeHandler(int32_t device) {
    return testing::makeTrackHandler(device, scene, router, dir.path().string());
  }
  void say(const std::string& text) { handler->handleMessageFromPipe(*splitWords("/device7 " + text)); }
  std::vector<std::string> replies() { return router->takeReplies(); }
  std::shared_ptr<DeviceState> frame(uint64_t t) { return handler->updateForTime(t); }

  LogCapture log;
  TempDir dir;
  FakeClock clock;
  std::shared_ptr<FakeScene> scene = std::make_shared<FakeScene>();
  std::shared_ptr<FakeRouter> router = std::make_shared<FakeRouter>();
  std::shared_ptr<Handler> handler;
};

// ---- key table ----

// Each key with the word counts it takes ("any" and "at least" as a lowest count), from the
// devices' protocol; any other count falls through to the slot-reference form.
struct KeyCase {
  const char* key;
  std::set<size_t> counts;  // exact counts
  size_t atLeast;           // 0: none
};
const std::vector<KeyCase> kKeyCases = {
    {"track_transform", {}, 2}, {"fx", {}, 2}, {"textureResolution", {3}, 0}, {"playing_position", {3, 5}, 0},
    {"live_set", {}, 2}, {"freezeOnStop", {3}, 0}, {"freezeOnStopRelease", {2}, 0}, {"arr", {}, 3},
    {"note", {4, 6}, 0}, {"playing_slot_info", {12}, 0}, {"playing_slot_index", {5}, 0}, {"info", {2}, 0},
    {"looping", {3}, 0}, {"warping", {3}, 0}, {"loop_start", {3}, 0}, {"start_marker", {3}, 0},
    {"loop_end", {3}, 0}, {"mode", {3}, 0}, {"file", {}, 6}, {"preloadtime", {5, 6}, 0},
    {"trackvolume", {3}, 0}, {"opacity", {3}, 0}, {"sendcount", {3}, 0}, {"send", {4}, 0},
    {"tracknr", {3}, 0}, {"parent", {3}, 0}, {"crossfadeassign", {3}, 0}, {"freezetime", {3}, 0},
    {"syphon", {}, 3}, {"free", {}, 2}, {"blendmode", {3}, 0}, {"captureInfo", {3}, 0},
    {"captureDims", {4}, 0}, {"coreMLmode", {3}, 0}, {"captureDevice", {}, 5}, {"captureEnable", {3}, 0},
    {"captureFloating", {3}, 0}, {"capturePreview", {3}, 0}, {"captureRecord", {}, 3},
    {"captureCodec", {3}, 0}, {"captureAudioRecorded", {2}, 0}, {"trackname", {3}, 0},
    {"syphonEnable", {3}, 0}, {"syphonInfo", {3}, 0},
};

TEST_F(HandlerTest, EveryKeyTakesItsWordCountsAndFallsThroughOtherwise) {
  for (const KeyCase& c : kKeyCases) {
    for (size_t n = 2; n <= 15; ++n) {
      Words w{"/device7", c.key};
      // Word 2 is no sub-key of the slot-reference form, so a fall-through is always logged.
      for (size_t i = 2; i < n; ++i) w.push_back(i == 2 ? "zz" : "1");
      log.clear();
      handler->handleMessageFromPipe(w);
      bool takes = c.counts.count(n) > 0 || (c.atLeast > 0 && n >= c.atLeast);
      bool fellThrough = log.contains("not implemented or incorrect call");
      EXPECT_EQ(fellThrough, !takes) << c.key << " with " << n << " words";
    }
  }
}

TEST_F(HandlerTest, FallThroughLogLinesAreExact) {
  say("opacity 0.5 1");
  EXPECT_TRUE(log.contains(
      "handler: method 0.5 not implemented or incorrect call, full message: /device7 opacity 0.5 1"));
  say("bogus");
  EXPECT_TRUE(log.contains("handler: method bogus not implemented or incorrect call(2), full message: /device7 bogus "));
  // A known sub-key with a count it does not take.
  say("3 attack 1 2");
  EXPECT_TRUE(log.contains("handler: method attack not implemented or incorrect call, full message: /device7 3 attack 1 2"));
  // A fitting sub-key on a reference without a video is dropped without a log.
  log.clear();
  say("3 attack 1");
  EXPECT_FALSE(log.contains("not implemented"));
  EXPECT_EQ(handler->opacity(), 0.0);
}

// ---- loading ----

TEST_F(HandlerTest, LoadRepliesAndSameFileAgainIsSilent) {
  say("file clip.mov 0 0 3");
  EXPECT_EQ(replies(), std::vector<std::string>{"/source 7 loadstatus 3 0 0 0"});
  EXPECT_EQ(handler->getVideoSlotForRef(3), 0);
  EXPECT_EQ(handler->usedSlotRefs(), 1);
  EXPECT_EQ(handler->usedVideoSlots(), 1);
  say("file clip.mov 0 0 3");
  EXPECT_TRUE(replies().empty());
  EXPECT_EQ(scene->requests.size(), 1u);
  // Hap flag and alpha flag, and the load code of each status.
  struct Case {
    LoadStatus status;
    TextureSourceSubType kind;
    bool alpha;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {LoadStatus::kVideoOrImage, TextureSourceSubType::kHap, true, "/source 7 loadstatus 4 4 1 1"},
      {LoadStatus::kAudioOnly, TextureSourceSubType::kDummy, false, "/source 7 loadstatus 4 1 0 0"},
      {LoadStatus::kUnreachable, TextureSourceSubType::kDummy, false, "/source 7 loadstatus 4 6 0 0"},
      {LoadStatus::kImageTooLarge, TextureSourceSubType::kDummy, false, "/source 7 loadstatus 4 5 0 0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    scene->nextStatus = c.status;
    scene->nextKind = c.kind;
    scene->nextAlpha = c.alpha;
    say("file other" + std::to_string(n++) + ".mov 0 0 4");
    EXPECT_EQ(replies(), std::vector<std::string>{c.reply});
  }
  // Loading another file under a reference whose video has no other user reuses that slot.
  EXPECT_EQ(handler->usedVideoSlots(), 2);
  EXPECT_EQ(handler->usedSlotRefs(), 2);
}

TEST_F(HandlerTest, ClearAndNoneUnloadAndFreeTheSlot) {
  say("file clear 0 0 5");
  EXPECT_TRUE(replies().empty());
  say("file a.mov 0 0 5");
  say("file b.mov 0 0 6");
  replies();
  say("file none 0 0 5");
  EXPECT_TRUE(replies().empty());
  EXPECT_EQ(handler->getVideoSlotForRef(5), -1);
  EXPECT_EQ(handler->usedSlotRefs(), 1);
  EXPECT_EQ(handler->usedVideoSlots(), 1);
  EXPECT_EQ(scene->removed, 1);
  // The freed video slot 0 is the first free one again.
  say("file c.mov 0 0 9");
  EXPECT_EQ(handler->getVideoSlotForRef(9), 0);
}

TEST_F(HandlerTest, EveryReferenceReloadsIntoItsOwnSlotWhenThePoolIsFull) {
  for (int r = 1; r <= 512; ++r) say("file f" + std::to_string(r) + ".mov 0 0 " + std::to_string(r));
  EXPECT_EQ(replies().size(), 512u);
  // Every reference holds its own video: a new file for a reference whose video is shared by
  // nobody else reuses that very slot, so the pool is never full for it.
  say("file g.mov 0 0 1");
  EXPECT_EQ(replies().size(), 1u);
  // A reference above 512 is refused.
  say("file h.mov 0 0 513");
  EXPECT_TRUE(log.contains("ERROR slotref (513) >= maxslotrefs (512)"));
  // Slot-reference "file" with blanks joined and quotes removed, preload value last.
  say("7 file \"/tmp/a b\" 0");
  EXPECT_EQ(handler->videoForRef(7)->filename(), "/tmp/a b");
  EXPECT_EQ(replies(), std::vector<std::string>{"/source 7 loadstatus 7 0 0 0"});
  EXPECT_EQ(handler->usedVideoSlots(), 512);
}

TEST_F(HandlerTest, FullPoolRefusesAnEmptyReference) {
  // The arrangement binds videos without slot references: 512 files fill the pool.
  say("arr start");
  for (int i = 0; i < 512; ++i) say("arr 0 4 0 0 0 4 0 0 f" + std::to_string(i) + ".mov 0 0");
  say("arr done");
  say("mode 1");
  replies();
  say("file x.mov 0 0 1");
  EXPECT_TRUE(replies().empty());
  EXPECT_TRUE(log.contains("requested video will not be loaded, all slots are full (used video slots: 0, used slot refs 0"));
  EXPECT_EQ(handler->getVideoSlotForRef(1), -1);
  EXPECT_EQ(handler->usedSlotRefs(), 0);
}

TEST_F(HandlerTest, PathsWithAUrlSchemeAreNotLoaded) {
  for (const char* path : {"file:///etc/passwd", "http://example.com/a.mov", "CAMERA:///x", "SYPHON:///y"}) {
    say(std::string("file ") + percentEncodeFragment(path) + " 0 0 2");
    EXPECT_EQ(replies(), std::vector<std::string>{"/source 7 loadstatus 2 6 0 0"}) << path;
  }
  EXPECT_TRUE(scene->requests.empty());
  EXPECT_EQ(handler->getVideoSlotForRef(2), -1);
  say("file %zz 0 0 2");  // not percent-encoding: dropped
  EXPECT_TRUE(replies().empty());
}

// A Scene whose loads are answered later, from another thread, as the engine's loader answers.
class LaterScene : public FakeScene {
 public:
  void loadTextureSourceWithURL(const std::string& address, const MediaTime& seekTo, LoadAnswer answer) override {
    std::lock_guard lock(laterMutex_);
    waiting_.emplace_back(address, seekTo, std::move(answer));
  }
  size_t waiting() {
    std::lock_guard lock(laterMutex_);
    return waiting_.size();
  }
  // Answers the oldest load from a thread of its own; an empty source when `none`.
  void answerOldest(bool none = false) {
    std::tuple<std::string, MediaTime, LoadAnswer> load;
    {
      std::lock_guard lock(laterMutex_);
      load = std::move(waiting_.front());
      waiting_.erase(waiting_.begin());
    }
    std::thread([&] {
      auto& [address, seekTo, answer] = load;
      answer(none ? nullptr : addTextureSourceWithURL(address, seekTo));
    }).join();
  }

 private:
  std::mutex laterMutex_;
  std::vector<std::tuple<std::string, MediaTime, LoadAnswer>> waiting_;
};

// While a load waits for the Scene's answer, the track's later messages wait in order and run
// once it is answered (the reply first); another track's messages run at once.
TEST_F(HandlerTest, MessagesWaitForTheLoadBeforeThemAndOtherTracksDoNot) {
  auto later = std::make_shared<LaterScene>();
  handler->setSceneRef(later);
  auto other = makeHandler(8);
  other->setSceneRef(later);
  auto on = [&](Handler& h, const std::string& text) {
    ASSERT_TRUE(router->handlerQueue.sync([&] { h.handleMessageFromPipe(*splitWords("/device " + text)); }));
  };
  on(*handler, "file a.mov 0 0 4");
  on(*handler, "opacity 0.25");
  on(*handler, "4 loadram 1 1000 3000");
  on(*handler, "file b.mov 0 0 5");
  on(*other, "opacity 0.5");
  double opacity = 0.0;
  ASSERT_TRUE(router->handlerQueue.sync([&] { opacity = handler->opacity(); }));
  EXPECT_NE(opacity, 0.25);
  EXPECT_EQ(other->opacity(), 0.5);
  EXPECT_TRUE(replies().empty());
  ASSERT_EQ(later->waiting(), 1u);  // b.mov is not asked for before a.mov is answered

  later->answerOldest();
  // The answer comes back through the handler's queue.
  ASSERT_TRUE(testing::waitUntil([&] { return later->waiting() == 1; }, std::chrono::minutes(1)));
  ASSERT_TRUE(router->handlerQueue.drain());
  EXPECT_EQ(replies(), (std::vector<std::string>{"/source 7 loadstatus 4 0 0 0", "/source 7 loadramstatus 4 -1 0"}));
  EXPECT_EQ(handler->opacity(), 0.25);
  EXPECT_EQ(later->requests.size(), 1u);  // answered sources only; b.mov waits

  // An empty answer: code 3, and the reference keeps nothing new.
  later->answerOldest(true);
  ASSERT_TRUE(testing::waitUntil([&] {
    int32_t waiting = 1;
    EXPECT_TRUE(router->handlerQueue.sync([&] { waiting = handler->loadsWaiting(); }));
    return waiting == 0;
  }, std::chrono::minutes(1)));
  EXPECT_EQ(replies(), std::vector<std::string>{"/source 7 loadstatus 5 3 0 0"});
}

TEST_F(HandlerTest, LoadramRepliesStartedThenTheSourcesResult) {
  say("file a.mov 0 0 4");
  replies();
  say("4 loadram 1 1000 3000");
  EXPECT_EQ(replies(), std::vector<std::string>{"/source 7 loadramstatus 4 -1 0"});
  auto source = scene->sourceAt(0);
  ASSERT_EQ(source->ranges.size(), 1u);
  EXPECT_EQ(source->ranges[0].first, MediaTime::make(600, 600));
  EXPECT_EQ(source->ranges[0].second, MediaTime::make(1800, 600));
  // The result goes out on the Handler Queue, after the message that started the load.
  source->post({true, 123456789});
  EXPECT_TRUE(router->handlerQueue.sync([] {}));
  EXPECT_EQ(replies(), std::vector<std::string>{"/source 7 loadramstatus 4 1 123456789"});
  say("4 loadram 0 0 0");
  ASSERT_EQ(source->ranges.size(), 2u);
  EXPECT_FALSE(source->ranges[1].first.isValid());
  source->post({true, 0});
  EXPECT_TRUE(router->handlerQueue.sync([] {}));
  EXPECT_TRUE(replies().empty());  // results only while loadram is on
}

// ---- settings ----

TEST_F(HandlerTest, ClipSettingsReachTheClockAndTheVideo) {
  say("file a.mov 0 0 1");
  auto v = handler->videoForRef(1);
  auto source = scene->sourceAt(0);
  auto clipClock = handler->clipSlotPlayback();
  // "looping" with any non-zero number switches looping on; "warping" reads a flag.
  say("looping -1");
  EXPECT_TRUE(clipClock->looping());
  say("looping 0");
  EXPECT_FALSE(clipClock->looping());
  say("warping 1");
  EXPECT_TRUE(clipClock->warping());
  say("warping -1");
  EXPECT_FALSE(clipClock->warping());
  say("loop_end 8.5");
  EXPECT_DOUBLE_EQ(clipClock->loop_end(), 8.5);
  // "preloadtime" counts its slot from 0: 0 is reference 1. The start frames are pinned there,
  // then the pre-roll frames.
  say("preloadtime 1500 0 0");
  EXPECT_DOUBLE_EQ(v->preloadPosition(), 1500.0);
  ASSERT_EQ(source->frames.size(), 2u);
  EXPECT_EQ(source->frames[0], (std::pair<int32_t, MediaTime>{1, MediaTime::make(900, 600)}));
  EXPECT_EQ(source->frames[1].first, 5);
  say("1 preloadposition 500");
  EXPECT_DOUBLE_EQ(v->preloadPosition(), 500.0);
  say("1 preroll 200 100");
  EXPECT_DOUBLE_EQ(v->preRollTime(), 300.0);
  EXPECT_EQ(source->frames.back(), (std::pair<int32_t, MediaTime>{5, MediaTime::make(180, 600)}));
  say("1 loopinfo 100 400 1");
  EXPECT_TRUE(v->loopEnable());
  EXPECT_DOUBLE_EQ(v->loopLength(), 400.0);
  EXPECT_EQ(source->frames.back(), (std::pair<int32_t, MediaTime>{3, MediaTime::make(60, 600)}));
  // Envelope, freeze and end settings; speed now or queued for a time.
  struct Setting {
    const char* message;
    std::function<double()> value;
    double expected;
  };
  const std::vector<Setting> settings = {
      {"1 attack 5", [&] { return v->envAttack(); }, 5.0},
      {"1 decay 6", [&] { return v->envDecay(); }, 6.0},
      {"1 sustain 0.5", [&] { return v->envSustain(); }, 0.5},
      {"1 release 70", [&] { return v->envRelease(); }, 70.0},
      {"1 freezetime -300", [&] { return v->freezetime(); }, -300.0},
      {"1 endtime 9000", [&] { return v->endTime(); }, 9000.0},
      {"1 env2opacity 0", [&] { return v->env2Opacity() ? 1.0 : 0.0; }, 0.0},
      {"1 speed 2 0 0 0", [&] { return v->speed(); }, 2.0},
  };
  for (const Setting& c : settings) {
    say(c.message);
    EXPECT_DOUBLE_EQ(c.value(), c.expected) << c.message;
  }
  say("1 speed 3 " + testing::timeTagText(clock.now()) + " 1");
  ASSERT_EQ(v->speedAutomation().size(), 1u);
  EXPECT_DOUBLE_EQ(v->speedAutomation()[0].speed, 3.0);
  // A warpinfo of 8 or 10 words is logged; 9 are taken.
  say("1 warpinfo 0 0 0 0 0");
  say("1 warpinfo 0 0 0 0 0 0 1");
  EXPECT_EQ(log.count("incorrect warpinfo message"), 2u);
  say("1 warpinfo 0 0 0 0 0 1000");
  EXPECT_TRUE(v->hasDrumWarpInfo());
  say("1 warpinfo clear");
  EXPECT_FALSE(v->hasDrumWarpInfo());
}

TEST_F(HandlerTest, PositionOffsetMovesThePlayingPadsClock) {
  say("mode 0");
  say("file pad.mov 0 0 2");
  const uint64_t t0 = clock.now();
  say("note 2 0 " + testing::timeTagText(t0));
  say("2 positionoffset 300 " + testing::timeTagText(t0 + 100 * kMs));
  auto v = handler->videoForRef(2);
  EXPECT_DOUBLE_EQ(v->referencePosition(), 300.0);
  EXPECT_EQ(v->referenceTime(), t0 + 100 * kMs);
  say("3 positionoffset 300");  // not the playing pad: nothing
  say("600 positionoffset 1");
  EXPECT_TRUE(log.contains("ERROR: playDrumRack call received incorrect message with slotref 599"));
}

TEST_F(HandlerTest, TrackVolumeOpacityAndSends) {
  for (auto [volume, opacity] : std::vector<std::pair<const char*, double>>{{"0.25", 0.5}, {"0.5", 1.0}, {"0.7", 1.0}, {"0", 0.0}}) {
    say(std::string("trackvolume ") + volume);
    EXPECT_DOUBLE_EQ(handler->opacity(), opacity) << volume;
  }
  say("sendcount 3");
  say("send 2 0.75");
  say("send 0 0.5");
  say("send 4 0.5");
  EXPECT_EQ(handler->sends(), (std::vector<double>{0.0, 0.75, 0.0}));
  say("sendcount 3");
  EXPECT_EQ(handler->sends(), (std::vector<double>{0.0, 0.75, 0.0}));
  say("sendcount 2000000000");
  say("sendcount -4");
  EXPECT_EQ(handler->sends().size(), 3u);
  EXPECT_EQ(log.count("out of range (0 to 256), ignored"), 2u);
  EXPECT_EQ(frame(clock.now())->sends, (std::vector<double>{0.0, 0.75, 0.0}));
}

TEST_F(HandlerTest, TrackNumberRegistersOnceUntilFree) {
  say("tracknr 100001");
  EXPECT_EQ(handler->trackType(), TrackType::kReturn);
  EXPECT_EQ(router->registered, std::vector<int32_t>{7});
  EXPECT_EQ(scene->tracks.size(), 1u);
  say("tracknr 5");
  EXPECT_EQ(handler->trackType(), TrackType::kNormal);
  say("tracknr -1");
  say("tracknr 6");
  // The Scene is asked once: a second registration would draw the track twice.
  EXPECT_EQ(scene->registerCalls, 1);
  EXPECT_EQ(scene->tracks.size(), 1u);
  say("free");
  EXPECT_TRUE(scene->tracks.empty());
  EXPECT_EQ(router->freed, std::vector<int32_t>{7});
  EXPECT_EQ(handler->tracknr(), -2);
  say("tracknr 6");
  EXPECT_EQ(scene->registerCalls, 2);
  EXPECT_EQ(scene->tracks.size(), 1u);
}

TEST_F(HandlerTest, ATrackNumberedBeforeTheSceneRegistersWhenTheSceneComes) {
  auto early = std::make_shared<Handler>();
  early->setThisDataConnection(router);
  early->handleMessageFromPipe({"/device2", "tracknr", "3"});
  EXPECT_TRUE(scene->tracks.empty());
  early->setSceneRef(scene);
  EXPECT_EQ(scene->tracks.size(), 1u);
}

TEST_F(HandlerTest, FreeOnANeverNumberedTrackLeavesMinusTwo) {
  say("free 1 2");
  EXPECT_EQ(handler->tracknr(), -2);
  EXPECT_EQ(scene->registerCalls, 0);
}

TEST_F(HandlerTest, OneFrameFlagsReachExactlyOneRecord) {
  auto first = frame(clock.now());
  EXPECT_TRUE(first->crossfadeChanged);
  EXPECT_TRUE(first->trackNRchanged);
  auto second = frame(clock.now());
  EXPECT_FALSE(second->crossfadeChanged);
  EXPECT_FALSE(second->trackNRchanged);
  say("crossfadeassign 2");
  say("parent 4");
  say("blendmode 12");
  auto third = frame(clock.now());
  EXPECT_TRUE(third->crossfadeChanged);
  EXPECT_TRUE(third->trackNRchanged);
  EXPECT_EQ(third->crossfadeAssign, CrossfadeSide::kB);
  EXPECT_EQ(third->parentTrackNR, 4);
  EXPECT_EQ(third->blendMode, BlendMode::kVividLight);
  EXPECT_FALSE(frame(clock.now())->crossfadeChanged);
  // Syphon: the name reaches the record once the router gave it; removal clears it once.
  handler->setSyphonStreamName("Track 7");
  say("syphon state 1");
  auto named = frame(clock.now());
  EXPECT_TRUE(named->syphonOutput);
  EXPECT_EQ(named->syphonName, "Track 7");
  EXPECT_TRUE(named->syphonNameChanged);
  EXPECT_FALSE(frame(clock.now())->syphonNameChanged);
  say("syphon removed");
  EXPECT_EQ(router->cleared, std::vector<int32_t>{6});
  auto removed = frame(clock.now());
  EXPECT_TRUE(removed->syphonDeleted);
  EXPECT_FALSE(removed->syphonOutput);
  EXPECT_FALSE(frame(clock.now())->syphonDeleted);
}

TEST_F(HandlerTest, ReturnTrackActivityChangesShowOnce) {
  say("mode 6");
  say("opacity 0.3");
  auto on = frame(clock.now());
  EXPECT_TRUE(on->active);
  EXPECT_TRUE(on->activeChanged);
  EXPECT_TRUE(on->trackTypeChanged);
  EXPECT_EQ(on->trackType, TrackType::kReturn);
  EXPECT_FALSE(frame(clock.now())->activeChanged);
  say("opacity 0");
  auto off = frame(clock.now());
  EXPECT_FALSE(off->active);
  EXPECT_TRUE(off->activeChanged);
  EXPECT_FALSE(frame(clock.now())->activeChanged);
  say("mode 7");
  say("opacity 1");
  EXPECT_EQ(frame(clock.now())->trackType, TrackType::kGroup);
}

// ---- clip slots ----

// A start ahead of its time tag leaves the track as it was; a due start whose start frame is not
// decoded asks for it and waits; the start frame is then repeated until the output has shown a
// frame made for that time or later, and the clock runs on from there.
TEST_F(HandlerTest, AClipStartShowsItsStartFrameOnceDueAndDecodedUntilTheOutputShowedIt) {
  say("opacity 1");
  say("file a.mov 1000 0 2");
  auto source = scene->sourceAt(0);
  ASSERT_TRUE(source);
  source->ready = false;
  scene->shown = 0;
  const uint64_t t0 = clock.now() + 100 * kMs;
  say("playing_slot_info 2 0 0 4 0 0 x x " + testing::timeTagText(t0));
  EXPECT_FALSE(frame(t0 - 50 * kMs)->active);  // not due
  EXPECT_FALSE(frame(t0 + 10 * kMs)->active);  // due, the start frame not decoded
  ASSERT_FALSE(source->prepared.empty());
  EXPECT_EQ(source->prepared.back(), MediaTime::fromSeconds(1.0, 600));
  source->ready = true;
  auto first = frame(t0 + 30 * kMs);
  EXPECT_TRUE(first->active);
  EXPECT_TRUE(first->activeChanged);
  EXPECT_DOUBLE_EQ(first->currentposition, 1000.0);
  EXPECT_DOUBLE_EQ(frame(t0 + 47 * kMs)->currentposition, 1000.0);  // not shown yet
  scene->shown = t0 + 30 * kMs;
  EXPECT_NEAR(frame(t0 + 64 * kMs)->currentposition, 1064.0, 1e-6);
}

TEST_F(HandlerTest, ClipSlotPositionsOverFrames) {
  say("opacity 1");
  say("file a.mov 1000 0 2");
  say("live_set tempo 120");
  const uint64_t t0 = clock.now();
  say("playing_slot_info 2 0 0 4 0 0 x x " + testing::timeTagText(t0));
  EXPECT_EQ(handler->activeSlotRef(), 1);
  // Unwarped: the clock counts seconds from the preload position (1000 ms).
  struct Step {
    uint64_t atMs;
    double positionMs;
  };
  auto first = frame(t0 + 40 * kMs);
  EXPECT_TRUE(first->active);
  EXPECT_TRUE(first->activeChanged);
  EXPECT_DOUBLE_EQ(first->currentposition, 1000.0);  // the first frame shows the pinned start
  for (Step s : std::vector<Step>{{40, 1040.0}, {500, 1500.0}, {2000, 3000.0}}) {
    auto d = frame(t0 + s.atMs * kMs);
    EXPECT_TRUE(d->active);
    EXPECT_FALSE(d->activeChanged);
    EXPECT_NEAR(d->currentposition, s.positionMs, 1e-6) << s.atMs;
  }
  // Number 0 changes nothing; above 512 is logged; −1 stops.
  say("playing_slot_info 0 0 0 4 0 0 x x " + testing::timeTagText(t0));
  EXPECT_EQ(handler->activeSlotRef(), 1);
  say("playing_slot_info 513 0 0 4 0 0 x x " + testing::timeTagText(t0));
  EXPECT_TRUE(log.contains("ERROR playClipSlot slotref (512) >= maxslotrefs (512)"));
  say("playing_slot_info -1 0 0 4 0 0 x x " + testing::timeTagText(t0));
  EXPECT_EQ(handler->activeSlotRef(), -1);
  auto stopped = frame(t0 + 2100 * kMs);
  EXPECT_FALSE(stopped->active);
  EXPECT_TRUE(stopped->activeChanged);
  EXPECT_FALSE(frame(t0 + 2200 * kMs)->activeChanged);
}

TEST_F(HandlerTest, FreezeOnStopKeepsTheLastPicture) {
  say("opacity 1");
  say("freezeOnStop 1");
  say("file a.mov 0 0 1");
  const uint64_t t0 = clock.now();
  say("playing_slot_info 1 0 0 4 0 0 x x " + testing::timeTagText(t0));
  frame(t0);
  EXPECT_NEAR(frame(t0 + 300 * kMs)->currentposition, 300.0, 1e-6);
  say("playing_slot_info -1 0 0 4 0 0 x x " + testing::timeTagText(t0));
  auto frozen = frame(t0 + 400 * kMs);
  EXPECT_TRUE(frozen->active);
  EXPECT_NEAR(frozen->currentposition, 300.0, 1e-6);
  say("freezeOnStopRelease");
  auto released = frame(t0 + 500 * kMs);
  EXPECT_FALSE(released->active);
  EXPECT_TRUE(released->activeChanged);
}

// ---- drum rack ----

class DrumTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    say("mode 0");
    say("opacity 1");
    say("file pad.mov 0 0 1");
  }
};

TEST_F(DrumTest, NoteWithEnvelopeAndRelease) {
  const uint64_t t0 = clock.now();
  say("note 1 0 " + testing::timeTagText(t0));
  EXPECT_EQ(handler->activeSlotRef(), 0);
  auto start = frame(t0);
  EXPECT_TRUE(start->active);
  EXPECT_DOUBLE_EQ(start->currentposition, 0.0);
  EXPECT_FLOAT_EQ(start->opacity, 0.0f);  // attack 2.4 ms starts at 0
  auto attack = frame(t0 + 12 * kMs / 10);
  EXPECT_NEAR(attack->opacity, 0.5, 1e-6);
  auto sustained = frame(t0 + 200 * kMs);
  EXPECT_NEAR(sustained->currentposition, 200.0, 1e-9);
  EXPECT_FLOAT_EQ(sustained->opacity, 1.0f);
  // Note-off at 200 ms: the default release of 7.9 ms fades the opacity out.
  clock.set(t0 + 200 * kMs);
  say("note 2 -1");  // another pad: nothing
  say("note 1 -1");
  auto fading = frame(t0 + 204 * kMs);
  EXPECT_NEAR(fading->opacity, 1.0 - 4.0 / 7.9, 1e-5);
  // freezetime 0: the slot stops when the release ends.
  auto ended = frame(t0 + 2079 * kMs / 10);
  EXPECT_FALSE(ended->active);
  EXPECT_TRUE(ended->activeChanged);
  EXPECT_EQ(handler->activeSlotRef(), -1);
}

TEST_F(DrumTest, FreezeAfterTheReleaseForTheFreezeTime) {
  struct Case {
    const char* freezetime;
    uint64_t lastActiveMs;  // a frame here still shows the frozen picture
    bool stopsAt800;
  };
  for (Case c : std::vector<Case>{{"500", 600, true}, {"1000", 5000, false}, {"-1000", 5000, false}}) {
    const uint64_t t0 = clock.now();
    say(std::string("1 freezetime ") + c.freezetime);
    say("1 release 100");
    say("note 1 0 " + testing::timeTagText(t0));
    frame(t0);
    EXPECT_NEAR(frame(t0 + 150 * kMs)->currentposition, 150.0, 1e-9);
    clock.set(t0 + 150 * kMs);
    say("note 1 -1");
    // After the release (150 + 100 ms) the picture holds the last shown position.
    auto held = frame(t0 + c.lastActiveMs * kMs);
    EXPECT_TRUE(held->active) << c.freezetime;
    double expected = c.freezetime[0] == '-' ? 0.0 : 150.0;  // negative: the note's start position
    EXPECT_NEAR(held->currentposition, expected, 1e-9) << c.freezetime;
    EXPECT_FLOAT_EQ(held->opacity, 0.0f);  // the envelope is over
    auto later = frame(t0 + 800 * kMs);
    EXPECT_EQ(later->active, !c.stopsAt800) << c.freezetime;
    // A new note ends any hold.
    clock.set(t0 + 900 * kMs);
    say("note 1 0 " + testing::timeTagText(t0 + 900 * kMs));
    frame(t0 + 900 * kMs);
    EXPECT_NEAR(frame(t0 + 950 * kMs)->currentposition, 50.0, 1e-9);
    clock.set(t0 + 10'000 * kMs);
  }
}

TEST_F(DrumTest, ClipEndStopsFreezesOrRestarts) {
  struct Case {
    const char* freezetime;
    uint64_t frameMs;
    bool active;
    double position;
  };
  const std::vector<Case> cases = {
      {"0", 2000, false, 0.0},    // reaches the end without freeze: the slot stops
      {"300", 2000, true, 2000.0},  // freezes on the last position
      {"0", 4500, true, 0.0},     // far past twice the end: the note's start position
  };
  for (const Case& c : cases) {
    const uint64_t t0 = clock.now();
    say("1 endtime 2000");
    say(std::string("1 freezetime ") + c.freezetime);
    say("note 1 0 " + testing::timeTagText(t0));
    frame(t0);
    EXPECT_NEAR(frame(t0 + 1000 * kMs)->currentposition, 1000.0, 1e-9);
    auto d = frame(t0 + c.frameMs * kMs);
    EXPECT_EQ(d->active, c.active) << c.freezetime << " " << c.frameMs;
    if (c.active) {
      EXPECT_NEAR(d->currentposition, c.position, 1e-9) << c.freezetime << " " << c.frameMs;
    }
    if (std::string(c.freezetime) == "300") {
      EXPECT_NEAR(frame(t0 + 2500 * kMs)->currentposition, 2000.0, 1e-9);  // stays frozen
    }
    clock.set(t0 + 10'000 * kMs);
  }
}

TEST_F(DrumTest, PlayingSlotIndexStartsAtOneAndNegativeIsLogged) {
  const uint64_t t0 = clock.now();
  say("playing_slot_index 1 " + testing::timeTagText(t0));
  EXPECT_EQ(handler->activeSlotRef(), 0);
  EXPECT_DOUBLE_EQ(handler->videoForRef(1)->position(), 1.0);
  say("playing_slot_index -3 " + testing::timeTagText(t0));
  EXPECT_TRUE(log.contains("ERROR: playDrumRack call received incorrect message with slotref -4"));
}

// ---- arrangement ----

class ArrangementTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    say("opacity 1");
    say("live_set tempo 120");  // 500 ms a beat
    say("live_set playing 1");
  }
  // "arr" clip: start end looping loop_start loop_end length start_marker end_marker path muted warping [markers]
  void clip(const std::string& words) { say("arr " + words); }
  void beat(double b, uint64_t t) { say("live_set beat " + std::to_string(b) + " " + testing::timeTagText(t)); }
};

TEST_F(ArrangementTest, ClipIsChosenBetweenItsEndsIncluded) {
  say("arr start");
  EXPECT_EQ(handler->mode(), HandlerMode::kArrangement);
  clip("4 8 0 0 0 4 0 0 a.mov 0 0");
  say("arr done");
  const uint64_t t0 = clock.now();
  beat(4, t0);
  auto first = frame(t0);
  EXPECT_TRUE(first->active);
  EXPECT_DOUBLE_EQ(first->currentposition, 0.0);
  EXPECT_NEAR(frame(t0 + 1000 * kMs)->currentposition, 1000.0, 1e-6);  // beat 6, unwarped: seconds
  auto atEnd = frame(t0 + 2000 * kMs);                                  // beat 8
  EXPECT_TRUE(atEnd->active);
  EXPECT_NEAR(atEnd->currentposition, 2000.0, 1e-6);
  auto after = frame(t0 + 2001 * kMs);
  EXPECT_FALSE(after->active);
  // A frame 16 ms after a report at 120 bpm is 0.032 beats further: before the clip.
  beat(3.9, t0 + 3000 * kMs);
  EXPECT_FALSE(frame(t0 + 3016 * kMs)->active);
  EXPECT_TRUE(frame(t0 + 3051 * kMs)->active);  // 3.9 + 0.102
}

TEST_F(ArrangementTest, WarpedLoopingClipWrapsIntoItsLoop) {
  say("arr start");
  clip("10 30 1 0 4 20 0 4 b.mov 0 1 " + percentEncodeFragment("0 0 4 2"));  // beat 4 is 2 s into the file
  say("arr done");
  const uint64_t t0 = clock.now();
  beat(15, t0);
  frame(t0);  // the first frame shows the pinned start
  // Beat 15 is 5 beats into the clip: beat 1 of the loop 0…4, which is 0.5 s in the file.
  EXPECT_NEAR(frame(t0)->currentposition, 500.0, 1e-6);
}

TEST_F(ArrangementTest, SongLoopWrapsTheSongPosition) {
  say("live_set loop 1");
  say("live_set loop_start 16");
  say("live_set loop_length 16");
  say("arr start");
  clip("0 100 0 0 0 100 0 0 a.mov 0 0");
  say("arr done");
  struct Case {
    double lastBeat;
    double expectedBeat;
  };
  for (Case c : std::vector<Case>{{31.9, 16.1}, {40.0, 40.2}}) {
    const uint64_t t0 = clock.now();
    beat(c.lastBeat, t0);
    frame(t0);
    // Unwarped, from song beat 0: the file position is the song position in ms (500 ms a beat).
    EXPECT_NEAR(frame(t0 + 100 * kMs)->currentposition, c.expectedBeat * 500.0, 1e-3) << c.lastBeat;
    clock.set(t0 + 10'000 * kMs);
  }
}

TEST_F(ArrangementTest, TinyAndEmptyLoopsDoNotHang) {
  say("live_set loop 1");
  say("live_set loop_length 0.000000001");
  say("arr start");
  clip("0 1000000 1 2 2 100 0 0 a.mov 0 1 " + percentEncodeFragment("0 0 4 2"));  // loop_end = loop_start
  say("arr done");
  const uint64_t t0 = clock.now();
  beat(0, t0);
  frame(t0);
  auto d = frame(t0 + 100'000 * kMs);  // 200 beats past a loop of a billionth of a beat
  EXPECT_TRUE(std::isfinite(d->currentposition));
  say("live_set loop_length 0");
  beat(0, t0);
  EXPECT_TRUE(std::isfinite(frame(t0 + 100 * kMs)->currentposition));
}

TEST_F(ArrangementTest, PreloadEventPinsTheSharedFileBeforeItsClip) {
  say("arr start");
  clip("0 4 0 0 0 4 0 0 a.mov 0 0");
  clip("4.5 8 0 0 0 3.5 10 14 a.mov 0 0");  // the same file from 10 s on
  say("arr done");
  EXPECT_EQ(handler->arrPreloadEventCount(), 2u);
  auto source = scene->sourceAt(0);
  ASSERT_TRUE(source);
  EXPECT_EQ(scene->requests.size(), 1u);  // one video slot for both clips
  const uint64_t t0 = clock.now();
  beat(2, t0);
  frame(t0);
  EXPECT_TRUE(source->frames.empty());
  frame(t0 + 700 * kMs);  // beat 3.4: 1.1 beats ahead
  EXPECT_TRUE(source->frames.empty());
  frame(t0 + 800 * kMs);  // beat 3.6: within one beat
  ASSERT_EQ(source->frames.size(), 1u);
  EXPECT_EQ(source->frames[0].first, 1);
  EXPECT_EQ(source->frames[0].second, MediaTime::make(6000, 600));
  EXPECT_TRUE(log.contains("nextArrPreloadEvent: do it"));
}

TEST_F(ArrangementTest, PreloadEventAfterTheSongLoopsWrap) {
  say("live_set loop 1");
  say("live_set loop_start 0");
  say("live_set loop_length 8");
  say("arr start");
  clip("0.25 4 0 0 0 3.75 0 0 a.mov 0 0");
  clip("4.5 8 0 0 0 3.5 10 14 a.mov 0 0");
  say("arr done");
  const uint64_t t0 = clock.now();
  beat(5, t0);
  frame(t0);
  EXPECT_TRUE(log.contains("ArrPreloadEventsReset: assigning nextArrPreloadEvent=firstArrPreloadEventInLoop"));
  frame(t0 + 1100 * kMs);  // beat 7.2: the event at 0.25 is 1.05 beats after the wrap
  EXPECT_FALSE(log.contains("nextArrPreloadEvent: do it"));
  frame(t0 + 1250 * kMs);  // beat 7.5: 0.75 beats after the wrap
  EXPECT_TRUE(log.contains("nextArrPreloadEvent: do it"));
}

TEST_F(ArrangementTest, SameListHandsNothingOverAChangedOneOnce) {
  say("arr start");
  clip("0 4 0 0 0 4 0 0 a.mov 0 0");
  say("arr done");
  EXPECT_TRUE(handler->arrClipsUpdated());
  frame(clock.now());
  EXPECT_FALSE(handler->arrClipsUpdated());
  say("arr start");
  clip("0 4 0 0 0 4 0 0 a.mov 0 0");
  say("arr done");
  EXPECT_FALSE(handler->arrClipsUpdated());
  say("arr start");
  clip("0 5 0 0 0 5 0 0 a.mov 0 0");
  say("arr done");
  EXPECT_TRUE(handler->arrClipsUpdated());
}

TEST_F(ArrangementTest, TwoStartsWithoutDoneKeepTheClipsTheNewListUses) {
  say("arr start");
  clip("0 4 0 0 0 4 0 0 a.mov 0 0");
  clip("4 8 0 0 0 4 0 0 b.mov 0 0");
  say("arr done");
  say("arr start");
  clip("0 4 0 0 0 4 0 0 c.mov 0 0");  // a list never finished
  say("arr start");
  clip("0 4 0 0 0 4 0 0 a.mov 0 0");
  say("arr done");
  auto a = handler->videoSlot(0);
  EXPECT_EQ(a->filename(), "a.mov");
  EXPECT_EQ(a->ArrUseCount(), 1);
  EXPECT_EQ(handler->videoSlot(1)->filename(), "");  // b.mov is no longer used
  EXPECT_EQ(handler->videoSlot(2)->filename(), "");  // nor c.mov of the unfinished list
  EXPECT_EQ(scene->sources.size(), 1u);
}

TEST_F(ArrangementTest, MutedClipShowsNothingOfItsOwn) {
  say("arr start");
  clip("0 8 0 0 0 8 0 0 a.mov 1 0");
  say("arr done");
  const uint64_t t0 = clock.now();
  beat(2, t0);
  EXPECT_FALSE(frame(t0)->active);
}

// ---- modes ----

class SyphonDirectoryFake : public SyphonDirectory {
 public:
  std::vector<SyphonServerDescription> servers() const override { return list; }
  std::vector<SyphonServerDescription> list;
};

TEST_F(HandlerTest, SyphonServerListsByteForByte) {
  auto directory = std::make_shared<SyphonDirectoryFake>();
  handler->setSyphonDirectory(directory);
  handler->communicateSyphonServers();
  EXPECT_EQ(replies(), (std::vector<std::string>{
                           "/source 7 syphonservers start ",
                           "/source 7 syphonservers No%20Syphon%20Server%20Available noid 0 ",
                           "/source 7 syphonservers end ",
                           "/source 7 syphonservers select 0 ",
                       }));
  directory->list = {{"App B", "S 1", "u1"}, {"App C", "S2", "u2"}, {"App D", "S3", "u3"}};
  handler->syphonInfo("My Server", "My App", "u9", false);
  EXPECT_EQ(replies(), (std::vector<std::string>{
                           "/source 7 syphonservers start ",
                           "/source 7 syphonservers My%20App My%20Server%20(not%20available) u9 0 ",
                           "/source 7 syphonservers App%20B S%201 u1 1 ",
                           "/source 7 syphonservers App%20C S2 u2 1 ",
                           "/source 7 syphonservers App%20D S3 u3 1 ",
                           "/source 7 syphonservers end ",
                           "/source 7 syphonservers select 0 ",
                       }));
  handler->serverUpdated({"App D", "S3", "u3"}, true);
  auto list = replies();
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list.back(), "/source 7 syphonservers select 2 ");
  handler->connectionStatus(false);
  EXPECT_TRUE(replies().empty());
  handler->serverRetired({"App C", "S2", "u2"}, false);  // another server: still a fresh list
  EXPECT_EQ(replies().size(), 6u);
}

TEST_F(HandlerTest, CaptureAndSyphonWithoutTheirSourcesAnswerNoDeviceAndNoServer) {
  say("mode 2");
  say("captureInfo CAMERA:///none&0&0");
  EXPECT_EQ(replies(), std::vector<std::string>{"/source 7 capturestatus 0 Could%20not%20find%20selected%20device"});
  ASSERT_EQ(scene->requests.size(), 1u);
  EXPECT_EQ(scene->requests[0].first, "CAMERA:///none;0;0");
  EXPECT_EQ(scene->removed, 1);  // the placeholder the Scene made is given back
  say("captureInfo CAMERA:///none&0&0");  // the same address: nothing again
  EXPECT_TRUE(replies().empty());
  say("captureInfo /etc/passwd");
  EXPECT_EQ(scene->requests.size(), 1u);
  say("captureEnable 1");
  EXPECT_FALSE(frame(clock.now())->active);  // no picture without a source

  say("mode 3");
  say("syphonInfo SYPHON:///x%20(not%20available)&y");
  EXPECT_EQ(scene->requests.back().first, "SYPHON:///x;y");
  EXPECT_EQ(replies().size(), 4u);  // the server list: start, no server, end, select
}

// A live source as the capture and sharing sources will be: it records what the handler asks.
class FakeLiveSource : public testing::FakeClipSource, public CaptureSourceControl, public SyphonInputControl {
 public:
  explicit FakeLiveSource(TextureSourceSubType kind) : FakeClipSource(LoadStatus::kVideoOrImage, kind) {}
  CaptureSourceControl* captureControl() override {
    return subType() == TextureSourceSubType::kCaptureDevice ? this : nullptr;
  }
  SyphonInputControl* syphonInputControl() override {
    return subType() == TextureSourceSubType::kSyphonInput ? this : nullptr;
  }
  void setDelegate(CaptureDeviceDelegate* d) override { capture = d; }
  void setDelegate(TextureSourceSyphonInputDelegate* d) override { sharing = d; }
  void updateDelegate() override {
    calls.push_back("updateDelegate");
    if (capture) capture->actualDims(1920, 1080);
    if (sharing) sharing->syphonInfo("Main", "Other App", "u1", true);
  }
  void cleanup() override { calls.push_back("cleanup"); }
  void requestResolution(int32_t w, int32_t h) override { calls.push_back(stringFormat("resolution %dx%d", w, h)); }
  void useCoreML(int32_t mode) override { calls.push_back(stringFormat("coreml %d", mode)); }
  void setCaptureDevice(const std::string& name, const std::string& id, const std::string& model) override {
    calls.push_back("device " + name + "|" + id + "|" + model);
  }
  void startRecording(const std::string& path) override { calls.push_back("record " + path); }
  void stopRecording() override { calls.push_back("stop"); }
  void setCodec(int32_t codec) override { calls.push_back(stringFormat("codec %d", codec)); }
  void finishedRecordingAudio() override { calls.push_back("audio"); }
  void setTrackName(const std::string& name) override { calls.push_back("name " + name); }
  void setWindowFloating(bool on) override { calls.push_back(stringFormat("floating %d", on)); }
  void showPreviewWindow(bool on) override { calls.push_back(stringFormat("preview %d", on)); }

  CaptureDeviceDelegate* capture = nullptr;
  TextureSourceSyphonInputDelegate* sharing = nullptr;
  std::vector<std::string> calls;
};

class LiveScene : public FakeScene {
 public:
  std::shared_ptr<ClipSource> addTextureSourceWithURL(const std::string& address, const MediaTime& seekTo) override {
    if (address.starts_with("CAMERA:///") || address.starts_with("SYPHON:///")) {
      requests.emplace_back(address, seekTo);
      auto kind = address.starts_with("CAMERA") ? TextureSourceSubType::kCaptureDevice : TextureSourceSubType::kSyphonInput;
      live.push_back(std::make_shared<FakeLiveSource>(kind));
      return live.back();
    }
    return FakeScene::addTextureSourceWithURL(address, seekTo);
  }
  bool removeTextureSourceByRef(const std::shared_ptr<ClipSource>& source) override {
    for (auto it = live.begin(); it != live.end(); ++it) {
      if (*it == source) {
        live.erase(it);
        ++removed;
        return true;
      }
    }
    return FakeScene::removeTextureSourceByRef(source);
  }
  std::vector<std::shared_ptr<FakeLiveSource>> live;
};

TEST_F(HandlerTest, CaptureSourceIsDrivenByItsMessages) {
  auto liveScene = std::make_shared<LiveScene>();
  handler->setSceneRef(liveScene);
  say("mode 2");
  say("trackname Cam%20Track");
  say("capturePreview 1");
  say("captureInfo CAMERA:///none&0&0");
  ASSERT_EQ(liveScene->live.size(), 1u);
  auto camera = liveScene->live[0];
  EXPECT_EQ(camera->capture, handler.get());
  EXPECT_EQ(replies(), std::vector<std::string>{"/source 7 capturedims 1920 1080"});
  say("captureDims 1280 720");
  say("coreMLmode 2");
  say("captureDevice Cam%201 Model id-5");                  // 5 words: name, model, identifier
  say("captureDevice Cam%201 \"Model X\" id-6 ignored");  // more: model = words 3 and 4, quotes removed
  say("captureRecord 1 /home/me/takes");
  say("captureRecord 1 http://x/y");                        // not a local path: ignored
  say("captureRecord 0");
  say("captureCodec 1");
  say("captureAudioRecorded");
  say("captureFloating 1");
  EXPECT_EQ(camera->calls, (std::vector<std::string>{
                               "updateDelegate", "name Cam Track", "floating 0", "preview 1", "resolution 1280x720",
                               "coreml 2", "device Cam%201|id-5|Model", "device Cam%201|id-6|ModelX",
                               "record /home/me/takes", "stop", "codec 1", "audio", "floating 1"}));
  // The picture shows while capture is on.
  say("opacity 1");
  say("captureEnable 1");
  auto on = frame(clock.now());
  EXPECT_TRUE(on->active);
  EXPECT_TRUE(on->activeChanged);
  // Another address replaces the source: the old one is cleaned up and given back.
  say("captureInfo CAMERA:///other&0&0");
  EXPECT_EQ(camera->calls.back(), "cleanup");
  EXPECT_EQ(camera->capture, nullptr);
  ASSERT_EQ(liveScene->live.size(), 1u);
  EXPECT_NE(liveScene->live[0], camera);
  EXPECT_TRUE(frame(clock.now())->activeChanged);  // the replacement is reported
  auto second = liveScene->live[0];
  say("free");
  EXPECT_EQ(second->calls.back(), "cleanup");
  EXPECT_EQ(second->capture, nullptr);
  EXPECT_TRUE(liveScene->live.empty());  // given back to the Scene, not left open there
}

TEST_F(HandlerTest, SyphonInputAnswersWithTheServerListItReports) {
  auto liveScene = std::make_shared<LiveScene>();
  handler->setSceneRef(liveScene);
  auto directory = std::make_shared<SyphonDirectoryFake>();
  directory->list = {{"Other App", "Main", "u1"}};
  handler->setSyphonDirectory(directory);
  say("mode 3");
  say("syphonInfo SYPHON:///Main&Other%20App");
  ASSERT_EQ(liveScene->live.size(), 1u);
  EXPECT_EQ(liveScene->live[0]->sharing, handler.get());
  EXPECT_EQ(replies(), (std::vector<std::string>{
                           "/source 7 syphonservers start ",
                           "/source 7 syphonservers Other%20App Main u1 1 ",
                           "/source 7 syphonservers end ",
                           "/source 7 syphonservers select 0 ",
                       }));
  say("opacity 1");
  say("syphonEnable 1");
  EXPECT_TRUE(frame(clock.now())->active);
  say("syphonEnable 0");
  auto off = frame(clock.now());
  EXPECT_FALSE(off->active);
  EXPECT_TRUE(off->activeChanged);
}

TEST_F(HandlerTest, CaptureReportsBecomeReplies) {
  handler->statusMessage("Succesfully connected to  Cam 1", 1);
  handler->actualDims(1280, 720);
  handler->deviceList({"Cam%201 id1", "Cam%202 id2"});
  handler->recordStatus(0, "error Recording is still recording");
  EXPECT_EQ(replies(), (std::vector<std::string>{
                           "/source 7 capturestatus 1 Succesfully%20connected%20to%20%20Cam%201",
                           "/source 7 capturedims 1280 720",
                           "/source 7 capturedevices Cam%201 id1 ",
                           "/source 7 capturedevices Cam%202 id2 ",
                           "/source 7 capturerecordstatus 0 error Recording is still recording ",
                       }));
  say("captureDims 100000 5");
  EXPECT_TRUE(log.contains("captureDims 100000 x 5 out of range"));
  say("trackname My%20Track%21%3Cx%3E");
  EXPECT_EQ(handler->trackName(), "My Trackx");
}

TEST_F(HandlerTest, IsfSourcePictureIsWrittenPrivatelyAndLoadedUnderReferenceOne) {
  scene->nextStatus = LoadStatus::kVideoOrImage;
  say("opacity 1");
  say("mode 4");
  EXPECT_EQ(replies(), std::vector<std::string>{"/source 7 loadstatus 1 4 0 0"});
  auto first = handler->isfPicturePath();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::filesystem::path(*first).parent_path(), dir.path());
  EXPECT_EQ(pngSize(*first), (std::pair<uint32_t, uint32_t>{640, 360}));
  EXPECT_EQ(handler->videoForRef(1)->filename(), *first);
  auto d = frame(clock.now());
  EXPECT_TRUE(d->active);
  EXPECT_DOUBLE_EQ(d->currentposition, 0.0);

  say("textureResolution 1280x720");
  EXPECT_EQ(replies(), std::vector<std::string>{"/source 7 loadstatus 1 4 0 0"});
  auto second = handler->isfPicturePath();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(std::filesystem::exists(*first));  // the picture no longer loaded is removed
  EXPECT_EQ(pngSize(*second), (std::pair<uint32_t, uint32_t>{1280, 720}));
  say("textureResolution 1280x720");
  EXPECT_TRUE(replies().empty());
  say("textureResolution 0x720");
  say("textureResolution 20000x720");
  EXPECT_EQ(log.count("out of range (1 to 16384 per side), ignored"), 2u);
  EXPECT_EQ(handler->isfWidth(), 1280);
  // "mode" 4 again makes and loads the picture again.
  say("mode 4");
  EXPECT_EQ(replies(), std::vector<std::string>{"/source 7 loadstatus 1 4 0 0"});
  // Two handlers write two files.
  auto other = makeHandler(8);
  other->handleMessageFromPipe({"/device8", "mode", "4"});
  ASSERT_TRUE(other->isfPicturePath());
  EXPECT_NE(*other->isfPicturePath(), *handler->isfPicturePath());
}

}  // namespace
}  // namespace tolvane
