// The clip loader: loads answered in the order asked, a load that hangs answered as unreachable
// after the bound while the loads behind it go on, its thread left behind holding nothing and
// ending when the file system lets it go, and a bounded number of such threads.

#include "engine/scene/SourceLoader.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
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

}  // namespace
}  // namespace tolvane
