// The clip loader: loads answered in the order asked, a load that hangs answered as unreachable
// after the bound while the loads behind it go on, its thread left behind holding nothing and
// ending when the file system lets it go, and a bounded number of such threads. Lanes (tracks):
// a lane's hanging loads never hold another lane's, and the bounds are per lane.

#include "engine/scene/SourceLoader.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/sources/TextureSourceDummy.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// File work that holds every load of "stalled…" until the test opens the gate, as a network
// mount that does not answer would; other addresses load at once as placeholders.
class StallingWork {
 public:
  SourceLoader::FileWork work() {
    return [this](const std::string& address, const MediaTime&) {
      LoadedSource loaded;
      loaded.choice.kind = PlayerKind::kPlaceholder;
      loaded.choice.status = LoadStatus::kVideoOrImage;
      auto source = std::make_shared<TextureSourceDummy>(address);
      {
        std::unique_lock lock(mutex_);
        ++started_;
        made_.push_back(source);
        if (address.starts_with("stalled")) gate_.wait(lock, [&] { return open_; });
      }
      loaded.source = std::move(source);
      return loaded;
    };
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    gate_.notify_all();
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // How many of the sources the work made are still alive somewhere.
  int alive() {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto& s : made_) n += s.expired() ? 0 : 1;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable gate_;
  bool open_ = false;
  int started_ = 0;
  std::vector<std::weak_ptr<TextureSource>> made_;
};

class Answers {
 public:
  SourceLoader::Answer answerFor(const std::string& address) {
    return [this, address](LoadedSource loaded) {
      std::lock_guard lock(mutex_);
      got_.emplace_back(address, loaded.choice.status);
    };
  }
  // The answers whose address starts with the prefix, in the order they came.
  std::vector<std::pair<std::string, LoadStatus>> gotFor(const std::string& prefix) {
    std::vector<std::pair<std::string, LoadStatus>> some;
    for (auto& answer : got())
      if (answer.first.starts_with(prefix)) some.push_back(answer);
    return some;
  }
  std::vector<std::pair<std::string, LoadStatus>> got() {
    std::lock_guard lock(mutex_);
    return got_;
  }
  bool waitFor(size_t count) {
    return testing::waitUntil([&] { return got().size() >= count; }, 60s);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, LoadStatus>> got_;
};

// The loads' bound is far off here: the test gives the hanging load up itself, so that no load
// that should finish races a short bound on a busy machine.
constexpr SourceLoader::Limits kFarBound{.timeout = std::chrono::minutes(10), .maxStuck = 2, .maxWaiting = 16};

TEST(SourceLoaderTest, AHangingLoadIsAnsweredAsUnreachableAndTheLoadsBehindItGoOn) {
  testing::LogCapture log;
  StallingWork files;
  Answers answers;
  {
    SourceLoader loader(kFarBound, files.work());
    loader.load("a.mov", MediaTime::zero(), answers.answerFor("a.mov"));
    loader.load("stalled.mov", MediaTime::zero(), answers.answerFor("stalled.mov"));
    loader.load("b.mov", MediaTime::zero(), answers.answerFor("b.mov"));
    // Given up once it hangs in the file system.
    ASSERT_TRUE(testing::waitUntil([&] { return files.started() == 2 && loader.giveUpRunningLoad(); }, 60s));
    ASSERT_TRUE(answers.waitFor(3));
    EXPECT_EQ(answers.got(), (std::vector<std::pair<std::string, LoadStatus>>{
                                 {"a.mov", LoadStatus::kVideoOrImage},
                                 {"stalled.mov", LoadStatus::kUnreachable},
                                 {"b.mov", LoadStatus::kVideoOrImage},
                             }));
    EXPECT_EQ(loader.stuckCount(), 1u);
    EXPECT_TRUE(log.contains("Loading stalled.mov given up: answered as unreachable, its thread left behind (1 hang)"));
    // The loader goes while its given-up thread still hangs: nothing waits for that thread.
  }
  EXPECT_EQ(files.alive(), 1);  // only the hanging load's, still in its thread
  files.open();
  // When the file system lets go, the thread drops what it made and ends.
  EXPECT_TRUE(testing::waitUntil([&] { return files.alive() == 0; }, 60s));
  EXPECT_TRUE(testing::waitUntil([&] { return log.contains("Loading stalled.mov returned after it was given up"); }, 60s));
}

// The bound itself: a load that hangs is answered once it has passed.
TEST(SourceLoaderTest, TheBoundPassingAnswersAHangingLoad) {
  testing::LogCapture log;
  StallingWork files;
  Answers answers;
  SourceLoader loader(SourceLoader::Limits{.timeout = 50ms, .maxStuck = 4, .maxWaiting = 16}, files.work());
  loader.load("stalled.mov", MediaTime::zero(), answers.answerFor("stalled.mov"));
  ASSERT_TRUE(answers.waitFor(1));
  EXPECT_EQ(answers.got()[0].second, LoadStatus::kUnreachable);
  EXPECT_TRUE(log.contains("Loading stalled.mov did not finish within 50 ms: answered as unreachable"));
  files.open();
  EXPECT_TRUE(testing::waitUntil([&] { return log.contains("Loading stalled.mov returned after it was given up"); }, 60s));
  EXPECT_EQ(loader.stuckCount(), 0u);
}

TEST(SourceLoaderTest, HangingThreadsAreBounded) {
  testing::LogCapture log;
  StallingWork files;
  Answers answers;
  SourceLoader loader(kFarBound, files.work());
  loader.load("stalled-1.mov", MediaTime::zero(), answers.answerFor("stalled-1.mov"));
  loader.load("stalled-2.mov", MediaTime::zero(), answers.answerFor("stalled-2.mov"));
  loader.load("c.mov", MediaTime::zero(), answers.answerFor("c.mov"));
  for (int given = 0; given < 2; ++given)
    ASSERT_TRUE(testing::waitUntil([&] { return files.started() == given + 1 && loader.giveUpRunningLoad(); }, 60s));
  // Two threads hang: the next load is refused without being started.
  ASSERT_TRUE(answers.waitFor(3));
  EXPECT_EQ(files.started(), 2);
  EXPECT_EQ(answers.got().back(), std::make_pair(std::string("c.mov"), LoadStatus::kUnreachable));
  EXPECT_TRUE(log.contains("Loading c.mov refused: 2 earlier loads still hang in the file system"));
  // Once they return, loads run again.
  files.open();
  ASSERT_TRUE(testing::waitUntil([&] { return loader.stuckCount() == 0; }, 60s));
  // Their last word; nothing of theirs is left running after it but their own end.
  EXPECT_TRUE(testing::waitUntil([&] {
    return log.contains("Loading stalled-1.mov returned after it was given up") &&
           log.contains("Loading stalled-2.mov returned after it was given up");
  }, 60s));
  loader.load("d.mov", MediaTime::zero(), answers.answerFor("d.mov"));
  ASSERT_TRUE(answers.waitFor(4));
  EXPECT_EQ(answers.got().back(), std::make_pair(std::string("d.mov"), LoadStatus::kVideoOrImage));
}

TEST(SourceLoaderTest, LoadsBeyondTheWaitingBoundAreAnsweredAtOnce) {
  testing::LogCapture log;
  StallingWork files;
  Answers answers;
  SourceLoader loader(SourceLoader::Limits{.timeout = 60s, .maxStuck = 1, .maxWaiting = 1}, files.work());
  loader.load("stalled.mov", MediaTime::zero(), answers.answerFor("stalled.mov"));
  ASSERT_TRUE(testing::waitUntil([&] { return files.started() == 1; }, 60s));  // running, not waiting
  loader.load("e.mov", MediaTime::zero(), answers.answerFor("e.mov"));        // waits
  loader.load("f.mov", MediaTime::zero(), answers.answerFor("f.mov"));        // one too many
  EXPECT_EQ(answers.got(), (std::vector<std::pair<std::string, LoadStatus>>{{"f.mov", LoadStatus::kUnreachable}}));
  EXPECT_TRUE(log.contains("Loading f.mov refused: 1 loads wait already"));
  files.open();
  ASSERT_TRUE(answers.waitFor(3));
  EXPECT_EQ(answers.got()[1].second, LoadStatus::kVideoOrImage);
  EXPECT_EQ(answers.got()[2].second, LoadStatus::kVideoOrImage);
}

// Two tracks: while track 1's load hangs, track 2's loads are answered (its lane has a queue of
// its own), and track 1's next load waits for the hanging one, as the track's order asks.
TEST(SourceLoaderTest, ALaneThatHangsHoldsNoOtherLane) {
  StallingWork files;
  Answers answers;
  SourceLoader loader(kFarBound, files.work());
  loader.load(1, "stalled-1.mov", MediaTime::zero(), answers.answerFor("1:stalled-1.mov"));
  loader.load(1, "a.mov", MediaTime::zero(), answers.answerFor("1:a.mov"));
  ASSERT_TRUE(testing::waitUntil([&] { return files.started() == 1; }, 60s));
  loader.load(2, "b.mov", MediaTime::zero(), answers.answerFor("2:b.mov"));
  loader.load(2, "c.mov", MediaTime::zero(), answers.answerFor("2:c.mov"));
  ASSERT_TRUE(answers.waitFor(2));
  EXPECT_EQ(answers.got(), (std::vector<std::pair<std::string, LoadStatus>>{
                               {"2:b.mov", LoadStatus::kVideoOrImage},
                               {"2:c.mov", LoadStatus::kVideoOrImage},
                           }));
  EXPECT_EQ(files.started(), 3);  // track 1's second load has not started
  files.open();
  ASSERT_TRUE(answers.waitFor(4));
  EXPECT_EQ(answers.gotFor("1:"), (std::vector<std::pair<std::string, LoadStatus>>{
                                      {"1:stalled-1.mov", LoadStatus::kVideoOrImage},
                                      {"1:a.mov", LoadStatus::kVideoOrImage},
                                  }));
}

// The bound of threads left behind holds per lane: track 1 with more hanging loads than the bound
// has its next load refused at once, while track 2 still loads; once track 1's threads return, it
// loads again.
TEST(SourceLoaderTest, HangingThreadsAreBoundedPerLane) {
  testing::LogCapture log;
  StallingWork files;
  Answers answers;
  SourceLoader loader(kFarBound, files.work());  // two may hang per lane
  for (int i = 1; i <= 3; ++i) {
    const std::string name = "stalled-" + std::to_string(i) + ".mov";
    loader.load(1, name, MediaTime::zero(), answers.answerFor("1:" + name));
  }
  for (int given = 0; given < 2; ++given)
    ASSERT_TRUE(testing::waitUntil([&] { return files.started() == given + 1 && loader.giveUpRunningLoad(1); }, 60s));
  ASSERT_TRUE(answers.waitFor(3));
  EXPECT_EQ(files.started(), 2);  // the third never started
  EXPECT_EQ(answers.got().back(), std::make_pair(std::string("1:stalled-3.mov"), LoadStatus::kUnreachable));
  EXPECT_TRUE(log.contains("Loading stalled-3.mov refused: 2 earlier loads still hang in the file system"));
  EXPECT_EQ(loader.stuckCount(1), 2u);
  EXPECT_EQ(loader.stuckCount(2), 0u);

  loader.load(2, "d.mov", MediaTime::zero(), answers.answerFor("2:d.mov"));
  ASSERT_TRUE(answers.waitFor(4));
  EXPECT_EQ(answers.got().back(), std::make_pair(std::string("2:d.mov"), LoadStatus::kVideoOrImage));
  EXPECT_EQ(loader.stuckCount(), 2u);

  files.open();
  ASSERT_TRUE(testing::waitUntil([&] { return loader.stuckCount() == 0; }, 60s));
  loader.load(1, "e.mov", MediaTime::zero(), answers.answerFor("1:e.mov"));
  ASSERT_TRUE(answers.waitFor(5));
  EXPECT_EQ(answers.got().back(), std::make_pair(std::string("1:e.mov"), LoadStatus::kVideoOrImage));
}

// Many loads over many lanes, asked from several threads at once: each is answered exactly once,
// and each lane's answers come in the order its loads were asked for.
TEST(SourceLoaderTest, EveryLoadIsAnsweredOnceInItsLanesOrder) {
  StallingWork files;
  Answers answers;
  SourceLoader loader(kFarBound, files.work());
  constexpr int kLanes = 8;
  constexpr int kLoadsPerLane = 12;
  std::vector<std::thread> askers;
  for (int lane = 1; lane <= kLanes; ++lane) {
    askers.emplace_back([&, lane] {
      for (int i = 0; i < kLoadsPerLane; ++i) {
        const std::string name = std::to_string(lane) + ":" + std::to_string(i);
        loader.load(lane, name, MediaTime::zero(), answers.answerFor(name));
      }
    });
  }
  for (auto& asker : askers) asker.join();
  ASSERT_TRUE(answers.waitFor(kLanes * kLoadsPerLane));
  EXPECT_EQ(answers.got().size(), static_cast<size_t>(kLanes * kLoadsPerLane));
  for (int lane = 1; lane <= kLanes; ++lane) {
    std::vector<std::pair<std::string, LoadStatus>> expected;
    for (int i = 0; i < kLoadsPerLane; ++i)
      expected.emplace_back(std::to_string(lane) + ":" + std::to_string(i), LoadStatus::kVideoOrImage);
    EXPECT_EQ(answers.gotFor(std::to_string(lane) + ":"), expected) << "lane " << lane;
  }
}

// Lanes past the bound share the shared lane: loads still answered, in order, one log line each.
TEST(SourceLoaderTest, LanesPastTheBoundShareTheSharedLane) {
  testing::LogCapture log;
  StallingWork files;
  Answers answers;
  SourceLoader loader(SourceLoader::Limits{.timeout = 10min, .maxStuck = 2, .maxWaiting = 16, .maxLanes = 1},
                      files.work());
  loader.load(1, "stalled.mov", MediaTime::zero(), answers.answerFor("1:stalled.mov"));
  ASSERT_TRUE(testing::waitUntil([&] { return files.started() == 1; }, 60s));
  loader.load(2, "a.mov", MediaTime::zero(), answers.answerFor("2:a.mov"));
  loader.load(SourceLoader::kSharedLane, "b.mov", MediaTime::zero(), answers.answerFor("0:b.mov"));
  ASSERT_TRUE(answers.waitFor(2));
  EXPECT_EQ(answers.got(), (std::vector<std::pair<std::string, LoadStatus>>{
                               {"2:a.mov", LoadStatus::kVideoOrImage},
                               {"0:b.mov", LoadStatus::kVideoOrImage},
                           }));
  EXPECT_TRUE(log.contains("Loads of track 2 run in the shared loader lane: 1 lanes exist already"));
  files.open();
  ASSERT_TRUE(answers.waitFor(3));
}

}  // namespace
}  // namespace tolvane
