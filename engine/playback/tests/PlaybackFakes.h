#pragma once
// Test doubles for what the playback classes use of the Scene, the texture sources and the track
// handler. (The settable engine clock, FakeClock, is in testing/TestSupport.h.)

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/playback/Handler.h"
#include "engine/playback/PlaybackParent.h"
#include "engine/playback/HandlerScene.h"
#include "engine/platform/SerialQueue.h"
#include "engine/protocol/MessageReceiver.h"
#include "testing/TestSupport.h"

namespace tolvane::testing {

class FakeClipSource : public ClipSource {
 public:
  explicit FakeClipSource(LoadStatus status = LoadStatus::kVideoWithAudio,
                          TextureSourceSubType kind = TextureSourceSubType::kAVF, bool alpha = false)
      : status_(status), kind_(kind), alpha_(alpha) {}
  LoadStatus loadStatus() const override { return status_; }
  bool codecSupportsAlpha() const override { return alpha_; }
  TextureSourceSubType subType() const override { return kind_; }
  bool cacheFrameType(CacheFrameType type, const MediaTime& time) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      frames.emplace_back(static_cast<int32_t>(type), time);
      hook = onCacheFrame;
    }
    // Outside the lock: a test's hook may send messages that pin frames again.
    if (hook) hook();
    return true;
  }
  bool cacheTimeRangeStartingAt(const MediaTime& start, const MediaTime& end) override {
    std::lock_guard lock(mutex_);
    ranges.emplace_back(start, end);
    return acceptRanges;
  }
  int addLoadramObserver(std::function<void(const LoadramResult&)> observer) override {
    std::lock_guard lock(mutex_);
    observers_[next_] = std::move(observer);
    return next_++;
  }
  void removeLoadramObserver(int token) override {
    std::lock_guard lock(mutex_);
    observers_.erase(token);
  }
  std::shared_ptr<TextureSource> textureSource() override { return nullptr; }
  bool prepareFrameForTime(const MediaTime& time) override {
    std::lock_guard lock(mutex_);
    prepared.push_back(time);
    return ready;
  }

  // Posts a load-to-memory notification to this source's observers.
  void post(const LoadramResult& result) {
    std::map<int, std::function<void(const LoadramResult&)>> copy;
    {
      std::lock_guard lock(mutex_);
      copy = observers_;
    }
    for (auto& [token, observer] : copy) observer(result);
  }
  size_t observerCount() {
    std::lock_guard lock(mutex_);
    return observers_.size();
  }

  std::vector<std::pair<int32_t, MediaTime>> frames;
  std::vector<std::pair<MediaTime, MediaTime>> ranges;
  bool acceptRanges = true;
  std::vector<MediaTime> prepared;  // the times prepareFrameForTime was asked for
  std::atomic<bool> ready{true};    // its answer
  // Run on the caller's thread each time a frame is pinned (from a track's frame, for the
  // arrangement's preload events): lets a test act in the middle of a frame. Set before use.
  std::function<void()> onCacheFrame;

 private:
  LoadStatus status_;
  TextureSourceSubType kind_;
  bool alpha_;
  std::mutex mutex_;
  std::map<int, std::function<void(const LoadramResult&)>> observers_;
  int next_ = 1;
};

// The Scene's side for the playback tests: makes fake sources, records registrations (and
// refuses a second one of the same track, as the Scene does).
class FakeScene : public HandlerScene {
 public:
  std::shared_ptr<ClipSource> addTextureSourceWithURL(const std::string& address, const MediaTime& seekTo) override {
    std::lock_guard lock(mutex_);
    requests.emplace_back(address, seekTo);
    if (failNext) {
      failNext = false;
      return nullptr;
    }
    auto source = std::make_shared<FakeClipSource>(nextStatus, nextKind, nextAlpha);
    sources.push_back(source);
    return source;
  }
  bool removeTextureSourceByRef(const std::shared_ptr<ClipSource>& source) override {
    std::lock_guard lock(mutex_);
    for (auto it = sources.begin(); it != sources.end(); ++it) {
      if (*it == source) {
        sources.erase(it);
        ++removed;
        return true;
      }
    }
    return false;
  }
  bool registerHandler(const std::shared_ptr<TrackStateSource>& track) override {
    std::lock_guard lock(mutex_);
    ++registerCalls;
    for (auto& t : tracks)
      if (t == track) return false;
    tracks.push_back(track);
    return true;
  }
  uint64_t shownFrameTime() const override { return shown.load(); }
  bool unregisterHandler(const std::shared_ptr<TrackStateSource>& track) override {
    std::lock_guard lock(mutex_);
    for (auto it = tracks.begin(); it != tracks.end(); ++it) {
      if (*it == track) {
        tracks.erase(it);
        return true;
      }
    }
    return false;
  }
  // The source the Scene made for the n-th request (counted from 0), if it still has it.
  std::shared_ptr<FakeClipSource> sourceAt(size_t n) {
    std::lock_guard lock(mutex_);
    return n < sources.size() ? sources[n] : nullptr;
  }

  std::vector<std::pair<std::string, MediaTime>> requests;
  std::vector<std::shared_ptr<FakeClipSource>> sources;  // the Scene owns its sources
  std::vector<std::shared_ptr<TrackStateSource>> tracks;
  int registerCalls = 0;
  int removed = 0;
  std::atomic<uint64_t> shown{UINT64_MAX};  // shownFrameTime's answer
  bool failNext = false;
  LoadStatus nextStatus = LoadStatus::kVideoWithAudio;
  TextureSourceSubType nextKind = TextureSourceSubType::kAVF;
  bool nextAlpha = false;

 private:
  std::mutex mutex_;
};

// The router's side of a track handler: collects the replies and the name bookkeeping.
class FakeRouter : public TrackRouter {
 public:
  void sendMessageToPipe(const std::string& text) override {
    std::lock_guard lock(mutex_);
    replies.push_back(text);
  }
  void registerHandler(int32_t deviceNumber) override { registered.push_back(deviceNumber); }
  void freeHandler(int32_t deviceNumber) override { freed.push_back(deviceNumber); }
  void clearSyphonName(int32_t slot) override { cleared.push_back(slot); }
  // The handler's queue: a load answered later comes back through it.
  bool runOnHandlerQueue(std::function<void()> work) override { return handlerQueue.async(std::move(work)); }
  // Runs a message on the handler's queue and returns once the loads it started are answered
  // and the messages held for them have run (a failure guard of a minute).
  void sayOnQueue(MessageReceiver& receiver, const Words& words, const std::function<int32_t()>& loadsWaiting) {
    EXPECT_TRUE(handlerQueue.sync([&] { receiver.handleMessageFromPipe(words); }));
    int32_t waiting = 1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < end) {
      EXPECT_TRUE(handlerQueue.sync([&] { waiting = loadsWaiting(); }));
      if (waiting == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "a load was not answered within a minute";
  }
  std::vector<std::string> takeReplies() {
    std::lock_guard lock(mutex_);
    return std::exchange(replies, {});
  }

  std::vector<std::string> replies;
  std::vector<int32_t> registered, freed, cleared;

 private:
  std::mutex mutex_;

 public:
  SerialQueue handlerQueue{"Handler Queue"};  // last: it stops before the rest goes
};

// A track handler as the engine wires it, to a fake Scene and a fake router; its ISF-source
// pictures go to pictureFolder.
inline std::shared_ptr<Handler> makeTrackHandler(int32_t device, const std::shared_ptr<FakeScene>& scene,
                                                 const std::shared_ptr<FakeRouter>& router,
                                                 const std::string& pictureFolder) {
  auto h = std::make_shared<Handler>();
  h->setDeviceNumber(device);
  h->setName("Handler" + std::to_string(device));
  h->setThisDataConnection(router);
  h->setSceneRef(scene);
  h->setPictureFolder(pictureFolder);
  return h;
}

class FakeParent : public PlaybackParent {
 public:
  int32_t deviceNumber() const override { return device; }
  void sendMessageToPipe(const std::string& text) override {
    std::lock_guard lock(mutex_);
    replies.push_back(text);
  }
  void communicatedLoadRamResult(int32_t result, int64_t size, int32_t slotIndex) override {
    std::lock_guard lock(mutex_);
    loadram.push_back({result, size, slotIndex});
  }
  std::vector<std::string> takeReplies() {
    std::lock_guard lock(mutex_);
    return std::exchange(replies, {});
  }

  struct LoadramResult {
    int32_t result;
    int64_t size;
    int32_t slotIndex;
    bool operator==(const LoadramResult&) const = default;
  };
  int32_t device = 7;
  std::vector<std::string> replies;
  std::vector<LoadramResult> loadram;

 private:
  std::mutex mutex_;
};

}  // namespace tolvane::testing
