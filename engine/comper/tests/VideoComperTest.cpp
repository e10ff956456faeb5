// The "/comper" job protocol with a fake transcoder: which messages are taken, which replies go
// out (exact bytes), the job tokens, the progress ticks and the comp checks before a hand-over.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine/comper/VideoComper.h"
#include "engine/comper/tests/ComperFixtures.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::LogCapture;
using testing::TempDir;

class FakeSender : public MessageSender {
 public:
  void sendMessageToPipe(const std::string& text) override {
    std::lock_guard lock(mutex_);
    replies_.push_back(text);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(replies_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> replies_;
};

struct Call {
  bool composition = false;
  MovieAsset asset;
  std::string path;
  bool transcode = false, alpha = false, hap = false;
  uint64_t token = 0;
};

class FakeTranscoder : public Transcoder {
 public:
  struct Shared {
    std::mutex mutex;
    std::vector<Call> calls;
    int cancels = 0;
    bool refuseAtOnce = false;
    std::atomic<double> progress{0.25};
    TranscoderDelegate* delegate = nullptr;
  };
  explicit FakeTranscoder(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}
  void setDelegate(TranscoderDelegate* d) override { s_->delegate = d; }
  void transcodeAsset(const MovieAsset& asset, const std::string& path, bool transcode, bool alpha, bool hap,
                      uint64_t token) override {
    record(Call{false, asset, path, transcode, alpha, hap, token});
  }
  void transcodeMutableComposition(const Composition& c, const std::string& path, bool transcode, bool hap,
                                   uint64_t token) override {
    record(Call{true, MovieAsset{{}, c}, path, transcode, false, hap, token});
  }
  void cancel() override {
    std::lock_guard lock(s_->mutex);
    ++s_->cancels;
  }
  double getNormalizedProgress() const override { return s_->progress; }

 private:
  void record(const Call& call) {
    bool refuse;
    {
      std::lock_guard lock(s_->mutex);
      s_->calls.push_back(call);
      refuse = s_->refuseAtOnce;
    }
    if (refuse) s_->delegate->finishedTranscoding(call.token, std::nullopt);
  }
  std::shared_ptr<Shared> s_;
};

Words msg(const std::string& text) {
  Words words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Small movies shared by the tests of this file.
struct Files {
  TempDir dir;
  std::filesystem::path hap, hap2, h264, audioOnly, picture;
  Files() {
    hap = dir / "clip.mov";
    hap2 = dir / "other clip.mov";
    h264 = dir / "h264.mov";
    audioOnly = dir / "tone.wav";
    picture = dir / "still.png";
    EXPECT_TRUE(testing::makeMovie(hap, testing::solidVideo("red", 1) + " -c:v hap"));
    EXPECT_TRUE(testing::makeMovie(hap2, testing::solidVideo("blue", 1) + " -c:v hap"));
    EXPECT_TRUE(testing::makeMovie(h264, testing::solidVideo("green", 1) + " -c:v libx264 -pix_fmt yuv420p"));
    EXPECT_TRUE(testing::makeMovie(audioOnly, testing::tone(1, 44100, 2)));
    EXPECT_TRUE(testing::makeMovie(picture, testing::solidVideo("red", 0.04) + " -frames:v 1"));
  }
};
const Files& files() {
  static Files* f = new Files;
  return *f;
}

class VideoComperTest : public ::testing::Test {
 protected:
  VideoComperTest()
      : sender_(std::make_shared<FakeSender>()),
        fake_(std::make_shared<FakeTranscoder::Shared>()),
        comper_(VideoComper::create(sender_, loop_, std::make_unique<FakeTranscoder>(fake_))) {}

  void send(const std::string& text) {
    comper_->handleMessageFromPipe(msg(text));
    comper_->drainWork();
  }
  std::vector<Call> calls() {
    std::lock_guard lock(fake_->mutex);
    return fake_->calls;
  }
  void finish(uint64_t token, std::optional<std::string> result) { fake_->delegate->finishedTranscoding(token, result); }

  LogCapture log_;
  testing::FakeClock clock_;  // before the comp maker: its progress timers run on this clock
  MainLoop loop_;
  std::shared_ptr<FakeSender> sender_;
  std::shared_ptr<FakeTranscoder::Shared> fake_;
  std::shared_ptr<VideoComper> comper_;
};

TEST_F(VideoComperTest, MessageTable) {
  struct Step {
    std::string message;
    std::vector<std::string> replies;
    int32_t activeAfter;
  };
  // One job's life and its neighbours, in order.
  const std::vector<Step> steps = {
      {"/comper", {}, 0},
      {"/comper 5", {}, 0},
      {"/comper 5 start 0", {}, 0},                 // 4 words: not a start
      {"/comper 5 start 0 4000 9", {}, 0},          // 6 words: not a start
      {"/comper 5 convert a b c 0", {}, 0},         // 7 words: not a convert
      {"/comper 0 start 0 4000", {}, 0},            // id 0 is the idle id: ignored
      {"/comper 5 start 100 4000", {}, 5},
      {"/comper 5 start 0 9999", {}, 5},            // same id again: ignored
      {"/comper 6 start 0 10", {"/comper 6 failed already other comp process active "}, 5},
      {"/comper 6 cancel", {"/comper 6 failed already other comp process active "}, 5},
      {"/comper 5 do /out/x.mov", {}, 5},           // nothing added: no reply, the job stays
      {"/comper 5 cancel extra", {}, 5},            // 4 words: ignored
      {"/comper 5 cancel", {"/comper 5 failed transcoding failed "}, 0},
      {"/comper 5 cancel", {}, 0},                  // id 5 no longer runs: logged only
      {"/comper -3 start 0 10", {}, -3},
      {"/comper 7 start 0 10", {}, 7},              // a negative id counts as no job
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.message);
    send(s.message);
    EXPECT_EQ(sender_->take(), s.replies);
    EXPECT_EQ(comper_->activeID(), s.activeAfter);
  }
  EXPECT_DOUBLE_EQ(comper_->start(), 0);
  EXPECT_DOUBLE_EQ(comper_->end(), 10);
  EXPECT_EQ(log_.count(" received a message for  a new comp without the 'start' messsage"), 4u);
}

TEST_F(VideoComperTest, AddAudioFileAndPathWords) {
  send("/comper 5 start 0 4000");
  send("/comper 5 add 10 \"/m/one.mov\" 20 1000 0 1");
  send("/comper 5 add 30 \"/m/two words\" here.mov 40 2000 1 3");
  send("/comper 5 add 1 2 3 4 5");  // 8 words: ignored
  send("/comper 5 audiofile \"/m/a b.wav\"");
  ASSERT_EQ(comper_->editList().size(), 2u);
  EXPECT_EQ(comper_->count(), 2);
  const EditListEntry& a = comper_->editList()[0];
  EXPECT_EQ(a.file, "\"/m/one.mov\"");  // one word: taken unchanged
  EXPECT_DOUBLE_EQ(a.compositionTime, 10);
  EXPECT_DOUBLE_EQ(a.videoStartTime, 20);
  EXPECT_DOUBLE_EQ(a.compositionDuration, 1000);
  EXPECT_FALSE(a.legato);
  EXPECT_EQ(a.mode, 1);
  const EditListEntry& b = comper_->editList()[1];
  EXPECT_EQ(b.file, "/m/two words here.mov");
  EXPECT_TRUE(b.legato);
  EXPECT_EQ(b.mode, 3);
  EXPECT_EQ(comper_->audioFile(), std::optional<std::string>("/m/a b.wav"));
  // A cancel leaves the entries until the next job starts.
  send("/comper 5 cancel");
  EXPECT_EQ(comper_->editList().size(), 2u);
  send("/comper 8 start 0 10");
  EXPECT_TRUE(comper_->editList().empty());
  EXPECT_FALSE(comper_->audioFile());
}

TEST_F(VideoComperTest, IdleIdZeroActsOnTheCompState) {
  send("/comper 0 add 0 /m/a.mov 0 100 0 1");
  EXPECT_EQ(comper_->count(), 1);
  send("/comper 0 cancel");
  EXPECT_EQ(sender_->take(), std::vector<std::string>{"/comper 0 failed transcoding failed "});
}

TEST_F(VideoComperTest, ResultWords) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> table = {
      {std::nullopt, "/comper 4 failed transcoding failed "},
      {"notplayable", "/comper 4 failed  file is not playable "},
      {"foundpicture", "/comper 4 failed  sequence contains picture files "},
      {"codecmix",
       "/comper 4 failed  sequence contains one or more files that are not HAP encoded (current limitation of the tComper) "},
      {"retry", "/comper 4 retry "},
      {"/m/out.mov", "/comper 4 succes /m/out.mov "},
  };
  for (const auto& [result, reply] : table) {
    send("/comper 4 convert " + files().hap.string() + " 0 0 0 1");
    const uint64_t token = calls().back().token;
    sender_->take();
    finish(token, result);
    EXPECT_EQ(sender_->take(), std::vector<std::string>{reply});
    EXPECT_EQ(comper_->activeID(), 0);
  }
}

TEST_F(VideoComperTest, ConversionHandOverProgressAndTokens) {
  const auto& f = files();
  send("/comper 9 convert \"" + f.hap.string() + "\" 0 0 0 0");
  ASSERT_EQ(calls().size(), 1u);
  Call c = calls()[0];
  EXPECT_FALSE(c.composition);
  EXPECT_EQ(c.asset.file, f.hap.string());  // quotes removed from a one-word path
  EXPECT_TRUE(c.transcode);
  EXPECT_FALSE(c.hap);
  EXPECT_EQ(c.path, (f.dir / "clip_PRORES.mov").string());
  EXPECT_EQ(sender_->take(), std::vector<std::string>{"/comper 9 progress 0.25 "});

  // Ticks every second from the main loop while the job runs.
  testing::FakeClock& clock = clock_;
  std::thread loopThread([&] { loop_.run(); });
  fake_->progress = 0.5;
  clock.advanceMs(1000);
  loop_.clockChanged();
  ASSERT_TRUE(testing::waitUntil([&] { return !sender_->take().empty(); }));

  // A late report of another token ends nothing; the job's own report does.
  finish(c.token + 100, "/elsewhere.mov");
  EXPECT_EQ(comper_->activeID(), 9);
  finish(c.token, c.path);
  EXPECT_EQ(comper_->activeID(), 0);
  // The tick that follows finds no job: no further progress.
  clock.advanceMs(1000);
  loop_.clockChanged();
  loop_.post([&] { loop_.quit(0); });
  loopThread.join();
  EXPECT_EQ(sender_->take(), std::vector<std::string>{"/comper 9 succes " + c.path + " "});
}

TEST_F(VideoComperTest, ConversionChoicesAndFailures) {
  const auto& f = files();
  // A cropped ProRes request for a Hap source is written as Hap; a cropped conversion is a range.
  send("/comper 3 convert " + f.hap.string() + " 200 700 0 0");
  ASSERT_EQ(calls().size(), 1u);
  Call c = calls()[0];
  EXPECT_TRUE(c.hap);
  EXPECT_EQ(c.path, (f.dir / "clip_HAP.mov").string());
  ASSERT_TRUE(c.asset.composition);
  ASSERT_EQ(c.asset.composition->video.size(), 1u);
  EXPECT_DOUBLE_EQ(c.asset.composition->video[0].sourceStartSec, 0.2);
  EXPECT_DOUBLE_EQ(c.asset.composition->video[0].durationSec, 0.5);
  finish(c.token, std::nullopt);
  sender_->take();

  // Alpha ProRes for a Hap source is written as Hap too.
  send("/comper 3 convert " + f.hap.string() + " 0 0 1 0");
  EXPECT_TRUE(calls().back().hap);
  EXPECT_TRUE(calls().back().alpha);
  finish(calls().back().token, std::nullopt);
  sender_->take();

  // A missing source fails without a hand-over or progress.
  send("/comper 3 convert " + (f.dir / "missing.mov").string() + " 0 0 0 1");
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(sender_->take(), std::vector<std::string>{"/comper 3 failed transcoding failed "});

  // A file that is not a movie: not playable.
  const auto junk = f.dir.write("junk.mov", "not a movie");
  send("/comper 3 convert " + junk.string() + " 0 0 0 1");
  EXPECT_EQ(sender_->take(), std::vector<std::string>{"/comper 3 failed  file is not playable "});

  // A transcoder that refuses at once: its failure and no progress.
  fake_->refuseAtOnce = true;
  send("/comper 3 convert " + f.h264.string() + " 0 0 0 1");
  EXPECT_EQ(sender_->take(), std::vector<std::string>{"/comper 3 failed transcoding failed "});
}

TEST_F(VideoComperTest, ConversionOutputNames) {
  TempDir dir;
  std::filesystem::create_directory(dir / "x,y");
  const std::string source = (dir / "x,y" / "a,b.mov").string();
  // Commas change in the file name only, so the file lands in the folder that exists.
  EXPECT_EQ(VideoComper::conversionOutputPath(source, "HAP"), (dir / "x,y" / "a_b_HAP.mov").string());
  dir.write("x,y/a_b_HAP.mov", "taken");
  dir.write("x,y/a_b_HAP_2.mov", "taken");
  EXPECT_EQ(VideoComper::conversionOutputPath(source, "HAP"), (dir / "x,y" / "a_b_HAP_3.mov").string());
  EXPECT_EQ(VideoComper::conversionOutputPath((dir / "noext").string(), "PRORES"), (dir / "noext_PRORES.mov").string());
}

TEST_F(VideoComperTest, CompChecksBeforeTheHandOver) {
  const auto& f = files();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> clips;  // file, mode
    std::string reply;  // empty: handed over
  };
  const std::vector<Case> cases = {
      {"picture wins", {{f.hap.string(), 1}, {f.picture.string(), 1}}, "/comper 2 failed  sequence contains picture files "},
      {"mixed codecs",
       {{f.hap.string(), 1}, {f.h264.string(), 1}},
       "/comper 2 failed  sequence contains one or more files that are not HAP encoded (current limitation of the tComper) "},
      {"no Hap at all",
       {{f.h264.string(), 1}},
       "/comper 2 failed  sequence contains one or more files that are not HAP encoded (current limitation of the tComper) "},
      {"no video", {{f.audioOnly.string(), 1}}, "/comper 2 failed  file is not playable "},
      {"no clip with the video bit", {{f.hap.string(), 0}, {f.hap2.string(), 0}}, "/comper 2 failed  file is not playable "},
      {"all Hap", {{f.hap.string(), 1}, {f.hap2.string(), 1}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = calls().size();
    send("/comper 2 start 0 3000");
    double at = 0;
    for (const auto& [file, mode] : c.clips) {
      comper_->add(at, 1000, file, 0, mode, false);
      at += 1000;
    }
    send("/comper 2 do /tmp/comp.MOV");
    if (c.reply.empty()) {
      ASSERT_EQ(calls().size(), before + 1);
      const Call call = calls().back();
      EXPECT_TRUE(call.composition);
      EXPECT_FALSE(call.transcode);
      EXPECT_TRUE(call.hap);
      EXPECT_EQ(call.path, "/tmp/comp.MOV.mov");
      ASSERT_TRUE(call.asset.composition);
      // Two clips and a filler from 2000 to 3000.
      ASSERT_EQ(call.asset.composition->video.size(), 3u);
      EXPECT_TRUE(call.asset.composition->video[2].filler);
      EXPECT_DOUBLE_EQ(call.asset.composition->video[2].positionSec, 2.0);
      EXPECT_TRUE(sender_->take().empty());
      EXPECT_EQ(comper_->count(), 0);
      finish(call.token, std::nullopt);
      sender_->take();
    } else {
      EXPECT_EQ(calls().size(), before);
      EXPECT_EQ(sender_->take(), std::vector<std::string>{c.reply});
      EXPECT_EQ(comper_->activeID(), 0);
    }
  }
}

TEST_F(VideoComperTest, SecondDoSupersedesTheFirstComp) {
  const auto& f = files();
  send("/comper 2 start 0 1000");
  comper_->add(0, 1000, f.hap.string(), 0, 1, false);
  send("/comper 2 do /tmp/one.mov");
  comper_->add(0, 1000, f.hap2.string(), 0, 1, false);
  send("/comper 2 do /tmp/two.mov");
  ASSERT_EQ(calls().size(), 2u);
  // The first comp's late report belongs to no job any more; the second ends the job.
  finish(calls()[0].token, std::nullopt);
  EXPECT_TRUE(sender_->take().empty());
  finish(calls()[1].token, "/tmp/two.mov");
  EXPECT_EQ(sender_->take(), std::vector<std::string>{"/comper 2 succes /tmp/two.mov "});
}

}  // namespace
}  // namespace tolvane
