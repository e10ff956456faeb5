// The effect-chain registry with shader trials: an ISF entry stands in the chain at once but gives
// the renderer nothing to build until its trial passed; the devices hear "fxstatus" per entry key;
// a verdict for an entry that a later chain replaced, or for a registry that has gone, changes
// nothing. The images of an entry are decoded on the trials' queue, and the entry is built once
// both its verdict and its images are in. The trials here are a fake that the test answers.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "engine/effects/Effects.h"
#include "engine/effects/isf/FxISFDeviceHandler.h"
#include "engine/effects/isf/IsfPictures.h"
#include "engine/protocol/Replies.h"
#include "engine/sources/tests/MovieFixtures.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using reply::FxStatus;

class FakeTrials : public EffectTrials {
 public:
  std::optional<EffectTrialVerdict> knownVerdict(const std::string& path) override {
    std::lock_guard lock(mutex_);
    auto it = known_.find(path);
    return it == known_.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<EffectTrialVerdict> request(const std::string& path, Done done) override {
    std::lock_guard lock(mutex_);
    if (auto it = known_.find(path); it != known_.end()) return it->second;
    asked_.emplace_back(path, std::move(done));
    return std::nullopt;
  }
  bool prepare(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    if (full_) return false;
    preparations_.push_back(std::move(work));
    return true;
  }
  // Runs the preparations queued so far, as the trials' queue would.
  size_t runPreparations() {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(mutex_);
      work.swap(preparations_);
    }
    for (auto& w : work) w();
    return work.size();
  }
  void setFull(bool full) {
    std::lock_guard lock(mutex_);
    full_ = full;
  }
  void know(const std::string& path, EffectTrialVerdict verdict) {
    std::lock_guard lock(mutex_);
    known_[path] = verdict;
  }
  size_t askedCount() {
    std::lock_guard lock(mutex_);
    return asked_.size();
  }
  // Delivers the verdict of the i-th trial asked for, as a worker would.
  void answer(size_t i, EffectTrialVerdict verdict) {
    Done done;
    {
      std::lock_guard lock(mutex_);
      done = asked_.at(i).second;
    }
    done(verdict);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, EffectTrialVerdict> known_;
  std::vector<std::pair<std::string, Done>> asked_;
  std::vector<std::function<void()>> preparations_;
  bool full_ = false;
};

class EffectTrialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shader_ = dir_.write("glow.fs", "/*{\"INPUTS\":[{\"NAME\":\"level\",\"TYPE\":\"float\"}]}*/\n"
                                    "void main() { gl_FragColor = vec4(level); }\n")
                  .string();
    fx_ = std::make_unique<Effects>();
    fx_->setTrials(trials_, 3, [this](const std::string& text) {
      std::lock_guard lock(repliesMutex_);
      replies_.push_back(text);
    });
  }
  void send(std::vector<std::string> pairs) {
    Words words{"/device3", "fx", "update_chain"};
    words.insert(words.end(), pairs.begin(), pairs.end());
    FxError error = FxError::kNone;
    fx_->handleMessage(words, error);
    EXPECT_EQ(error, FxError::kNone);
  }
  std::vector<std::string> takeReplies() {
    std::lock_guard lock(repliesMutex_);
    return std::exchange(replies_, {});
  }
  // A frame's snapshot; whether its structure is new to the frames is kept beside it.
  std::shared_ptr<EffectStack> snapshot() {
    auto stack = fx_->allFxParametersForTime(now_ += 16'000'000);
    taken_.push_back(stack);
    changedOf_[stack.get()] = stack->structureVersion != lastVersion_;
    lastVersion_ = stack->structureVersion;
    return stack;
  }
  bool changed(const std::shared_ptr<EffectStack>& stack) const { return changedOf_.at(stack.get()); }

  testing::TempDir dir_;
  std::string shader_;
  std::shared_ptr<FakeTrials> trials_ = std::make_shared<FakeTrials>();
  std::unique_ptr<Effects> fx_;
  std::mutex repliesMutex_;
  std::vector<std::string> replies_;
  uint64_t now_ = 1'000'000'000;
  uint64_t lastVersion_ = 0;
  std::vector<std::shared_ptr<EffectStack>> taken_;
  std::map<const EffectStack*, bool> changedOf_;
};

TEST_F(EffectTrialsTest, AnEntryOnTrialStandsInTheChainAndIsBuiltOnceItPassed) {
  send({"ISF:" + shader_, "g1", "FxBlur", "b1"});
  EXPECT_EQ(takeReplies(), std::vector<std::string>{reply::sourceFxStatus(3, "g1", FxStatus::kChecking, 0)});
  ASSERT_EQ(trials_->askedCount(), 1u);
  // The chain holds both entries; the shader's has nothing to build yet.
  auto first = snapshot();
  EXPECT_TRUE(changed(first));
  ASSERT_EQ(first->effects.size(), 2u);
  EXPECT_EQ(first->effects[0].deviceParameters.type, FxISFDeviceHandler::kDeviceType);
  EXPECT_FALSE(first->effects[0].info);
  EXPECT_FALSE(changed(snapshot()));

  trials_->answer(0, {FxStatus::kOn, 7});
  EXPECT_EQ(takeReplies(), std::vector<std::string>{reply::sourceFxStatus(3, "g1", FxStatus::kOn, 7)});
  auto built = snapshot();
  EXPECT_TRUE(changed(built));
  ASSERT_TRUE(built->effects[0].info);
  EXPECT_EQ(built->effects[0].info->dictionary["kISFFilePath"], shader_);
}

TEST_F(EffectTrialsTest, ARefusedEntryIsNeverBuiltAndTheDevicesHearWhy) {
  const struct {
    EffectTrialVerdict verdict;
  } cases[] = {{{FxStatus::kRefusedStuck, 2000}}, {{FxStatus::kRefusedSlow, 4321}}, {{FxStatus::kRefusedBroken, 0}}};
  size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.verdict.status));
    send({"ISF:" + shader_, "g" + std::to_string(asked)});
    takeReplies();
    snapshot();
    trials_->answer(asked++, c.verdict);
    EXPECT_EQ(takeReplies(), std::vector<std::string>{reply::sourceFxStatus(3, "g" + std::to_string(asked - 1),
                                                                            c.verdict.status, c.verdict.costMs)});
    EXPECT_FALSE(changed(snapshot()));
    // Even when the chain is made anew for another reason, the entry stays a plane that never draws.
    fx_->markStructureChanged();
    auto again = snapshot();
    EXPECT_TRUE(changed(again));
    EXPECT_FALSE(again->effects[0].info);
  }
}

TEST_F(EffectTrialsTest, AKnownVerdictIsSentAtOnceWithoutATrial) {
  trials_->know(shader_, {FxStatus::kOn, 3});
  send({"ISF:" + shader_, "g1"});
  EXPECT_EQ(takeReplies(), std::vector<std::string>{reply::sourceFxStatus(3, "g1", FxStatus::kOn, 3)});
  EXPECT_EQ(trials_->askedCount(), 0u);
  auto first = snapshot();
  ASSERT_EQ(first->effects.size(), 1u);
  EXPECT_TRUE(first->effects[0].info);

  trials_->know(shader_, {FxStatus::kRefusedStuck, 2000});
  send({"ISF:" + shader_, "g2"});
  EXPECT_EQ(takeReplies(), std::vector<std::string>{reply::sourceFxStatus(3, "g2", FxStatus::kRefusedStuck, 2000)});
  EXPECT_FALSE(snapshot()->effects[0].info);
}

TEST_F(EffectTrialsTest, AVerdictForAReplacedEntryOrAGoneRegistryChangesNothing) {
  send({"ISF:" + shader_, "g1"});
  send({"FxBlur", "b1"});
  takeReplies();
  snapshot();
  trials_->answer(0, {FxStatus::kOn, 1});
  EXPECT_TRUE(takeReplies().empty());
  EXPECT_FALSE(changed(snapshot()));

  // The same file under the same key again: a new trial, whose verdict counts.
  send({"ISF:" + shader_, "g1"});
  ASSERT_EQ(trials_->askedCount(), 2u);
  takeReplies();
  fx_.reset();
  trials_->answer(1, {FxStatus::kOn, 1});
  EXPECT_TRUE(takeReplies().empty());
}

// An entry with an imported image: built only once its verdict is "on" and its image decoded
// (here the verdict comes first; the image is decoded on the trials' queue, not with the message).
TEST_F(EffectTrialsTest, AnEntryWithImagesIsBuiltOnceItPassedAndItsImagesAreDecoded) {
  ASSERT_TRUE(testing::runFFmpeg("-f lavfi -i color=c=0x0000ff:s=4x2 -frames:v 1 -pix_fmt rgba '" +
                                 (dir_ / "blue.png").string() + "'"));
  const std::string withImage =
      dir_.write("image.fs", "/*{\"INPUTS\":[],\"IMPORTED\":{\"blue\":{\"PATH\":\"blue.png\"}}}*/\n"
                             "void main() { gl_FragColor = IMG_NORM_PIXEL(blue, vec2(0.5)); }\n")
          .string();
  send({"ISF:" + withImage, "i1"});
  takeReplies();
  snapshot();
  trials_->answer(0, {FxStatus::kOn, 1});
  EXPECT_FALSE(changed(snapshot()));  // the image is still to decode
  EXPECT_EQ(trials_->runPreparations(), 1u);
  auto built = snapshot();
  EXPECT_TRUE(changed(built));
  ASSERT_TRUE(built->effects[0].info);
  const auto pictures = isfImportedPictures(built->effects[0].info->dictionary);
  ASSERT_EQ(pictures.size(), 1u);
  ASSERT_TRUE(pictures[0]);
  EXPECT_EQ(pictures[0]->width, 4u);

  // A full queue: the entry is drawn without its image once it passed.
  trials_->setFull(true);
  testing::LogCapture log;
  send({"ISF:" + withImage, "i2"});
  EXPECT_EQ(log.count("drawn without them"), 1u);
  trials_->answer(1, {FxStatus::kOn, 1});
  auto without = snapshot();
  EXPECT_TRUE(changed(without));
  ASSERT_TRUE(without->effects[0].info);
  EXPECT_FALSE(isfImportedPictures(without->effects[0].info->dictionary)[0]);
}

TEST_F(EffectTrialsTest, TheMasterChainAnswersAsDeviceMinusOne) {
  Effects master;
  std::vector<std::string> replies;
  master.setTrials(trials_, -1, [&](const std::string& text) { replies.push_back(text); });
  FxError error = FxError::kNone;
  master.handleMessage({"/global", "fx", "update_chain", "ISF:" + shader_, "m1"}, error);
  trials_->answer(0, {FxStatus::kOn, 0});
  EXPECT_EQ(replies, (std::vector<std::string>{reply::sourceFxStatus(-1, "m1", FxStatus::kChecking, 0),
                                                reply::sourceFxStatus(-1, "m1", FxStatus::kOn, 0)}));
}

// A verdict arrives on a trial worker while the render queue takes snapshots and chain messages
// come: the entry is built exactly when its verdict has come, and nothing races.
TEST_F(EffectTrialsTest, AVerdictFromAnotherThreadMeetsFramesAndMessages) {
  send({"ISF:" + shader_, "g1"});
  std::atomic<bool> stop{false};
  std::atomic<int> builtFrames{0};
  std::thread frames([&] {
    uint64_t t = 1;
    uint64_t seenVersion = 0;
    while (!stop.load()) {
      // A frame builds its chain again when the structure's version is new to it.
      auto stack = fx_->allFxParametersForTime(t++);
      const bool rebuilt = stack->structureVersion != seenVersion;
      seenVersion = stack->structureVersion;
      for (const auto& e : stack->effects)
        if (rebuilt && e.info) ++builtFrames;
    }
  });
  std::thread worker([&] { trials_->answer(0, {FxStatus::kOn, 2}); });
  worker.join();
  for (int i = 0; i < 50; ++i) {
    FxError error = FxError::kNone;
    fx_->handleMessage({"/device3", "fx", "update_parameter", "g1", "level", std::to_string(i), "0", "0"}, error);
  }
  ASSERT_TRUE(testing::waitUntil([&] { return builtFrames.load() > 0; }, std::chrono::seconds(30)));
  stop = true;
  frames.join();
  EXPECT_EQ(builtFrames.load(), 1);
}

}  // namespace
}  // namespace tolvane
