/*
 * Wraps each texture source the Scene hands to a track handler in a SceneClipSource that holds it
 * weakly and forwards its status queries. Frame pinning, load-to-memory and frame preparation go
 * to the source's player base when it has one. Camera and frame-sharing addresses are added on the
 * Scene at once; file addresses go through the loader in a lane, and the answer wraps what the
 * Scene added from the loaded result. The link keeps every wrapper it handed out in a locked list
 * until removeTextureSourceByRef takes it back and removes its texture from the Scene.
 */
#include "engine/scene/SceneTrackLink.h"

#include <algorithm>
#include <future>

#include "engine/platform/Log.h"
#include "engine/platform/NotificationCenter.h"
#include "engine/scene/Scene.h"
#include "engine/sources/SourceDelegates.h"
#include "engine/sources/TextureSourcePlayers.h"

namespace tolvane {

// One texture source of the Scene, seen by a video slot.
class SceneClipSource final : public ClipSource {
 public:
  explicit SceneClipSource(const std::shared_ptr<TextureSource>& source) : source_(source) {}
  // Swaps the tokens out under the lock and removes the observers after releasing it, so the
  // notification centre is never called while mutex_ is held.
  ~SceneClipSource() override {
    std::vector<int> tokens;
    {
      std::lock_guard lock(mutex_);
      tokens.swap(tokens_);
    }
    for (int token : tokens) NotificationCenter::shared().removeObserver(token);
  }

  LoadStatus loadStatus() const override {
    // Each query locks the weak source first; once the Scene has dropped it, the wrapper answers
    // kUnreachable here, and false or kBase in the two queries below.
    auto s = source_.lock();
    return s ? s->loadStatus() : LoadStatus::kUnreachable;
  }
  bool codecSupportsAlpha() const override {
    auto s = source_.lock();
    return s && s->codecSupportsAlpha();
  }
  TextureSourceSubType subType() const override {
    auto s = source_.lock();
    return s ? s->subType() : TextureSourceSubType::kBase;
  }

  bool cacheFrameType(CacheFrameType type, const MediaTime& time) override {
    auto s = source_.lock();
    // dynamic_cast of a null pointer yields null, so a source that is gone takes the same refusal
    // path as one without a player base.
    auto* players = dynamic_cast<TextureSourcePlayers*>(s.get());
    if (!players) {
      refuse("frame pinning");
      return false;
    }
    return players->cacheFrameType(type, time);
  }
  bool cacheTimeRangeStartingAt(const MediaTime& start, const MediaTime& end) override {
    auto s = source_.lock();
    auto* players = dynamic_cast<TextureSourcePlayers*>(s.get());
    if (!players) {
      refuse("load to memory");
      return false;
    }
    return players->cacheTimeRangeStartingAt(start, end);
  }

  // True means the frame can be drawn now. A source without a player base has nothing to prepare.
  // Otherwise the result is true only when the players are ready and hold that frame; if not, they
  // are asked to update toward the time and false tells the caller to ask again.
  bool prepareFrameForTime(const MediaTime& time) override {
    auto s = source_.lock();
    auto* players = dynamic_cast<TextureSourcePlayers*>(s.get());
    if (!players) return true;
    if (players->isReadyToDraw() && players->frameInMemoryForTime(time)) return true;
    players->updateForTime(time);
    return false;
  }

  int addLoadramObserver(std::function<void(const LoadramResult& result)> observer) override {
    auto s = source_.lock();
    auto* players = dynamic_cast<TextureSourcePlayers*>(s.get());
    // A source without a player base gets no observer, and the caller gets the token 0.
    if (!players) return 0;
    // The raw address is only compared with notice.object and never dereferenced, so the observer
    // stays harmless after the source is gone.
    const TextureSourcePlayers* object = players;
    int token = NotificationCenter::shared().addObserver<LoadramNotice>(
        [object, observer = std::move(observer)](const LoadramNotice& notice) {
          if (notice.object != object) return;
          observer(LoadramResult{notice.success(), notice.sizeBytes});
        });
    std::lock_guard lock(mutex_);
    tokens_.push_back(token);
    return token;
  }
  void removeLoadramObserver(int token) override {
    {
      std::lock_guard lock(mutex_);
      auto it = std::find(tokens_.begin(), tokens_.end(), token);
      // An unknown or already removed token returns here, so removing the same token twice reaches
      // the notification centre once.
      if (it == tokens_.end()) return;
      tokens_.erase(it);
    }
    NotificationCenter::shared().removeObserver(token);
  }

  std::shared_ptr<TextureSource> textureSource() override { return source_.lock(); }
  SyphonInputControl* syphonInputControl() override {
    return dynamic_cast<SyphonInputControl*>(source_.lock().get());
  }
  // The camera source is its own control; the Scene keeps it alive while the handler holds this.
  CaptureSourceControl* captureControl() override {
    auto s = source_.lock();
    return dynamic_cast<CaptureSourceControl*>(s.get());
  }
  const std::weak_ptr<TextureSource>& source() const { return source_; }

 private:
  // Only logs; the callers return false themselves.
  void refuse(const char* what) const {
    auto s = source_.lock();
    LogFormat("%s: %s refused, the source has no frame cache", s ? s->description().c_str() : "(gone)", what);
  }

  // Held weakly because the Scene owns the source, so every accessor has to cope with it being
  // gone.
  std::weak_ptr<TextureSource> source_;
  std::mutex mutex_;
  std::vector<int> tokens_;
};

SceneTrackLink::SceneTrackLink(Scene& scene, SourceLoader::Limits loaderLimits, SourceLoader::FileWork fileWork)
    : scene_(scene), loader_(loaderLimits, std::move(fileWork)) {}

SceneTrackLink::~SceneTrackLink() = default;

// A null source, as from a failed add, gives null and adds no wrapper, so sourceCount counts only
// real sources.
std::shared_ptr<ClipSource> SceneTrackLink::wrap(std::shared_ptr<TextureSource> source) {
  if (!source) return nullptr;
  auto clip = std::make_shared<SceneClipSource>(source);
  std::lock_guard lock(mutex_);
  sources_.push_back(clip);
  return clip;
}

std::shared_ptr<ClipSource> SceneTrackLink::addTextureSourceWithURL(const std::string& address,
                                                                    const MediaTime& seekTo) {
  // Live addresses skip the loader; every other address is treated as a file.
  if (address.starts_with(kCameraAddressPrefix) || address.starts_with(kSyphonAddressPrefix))
    return wrap(scene_.addTextureSourceWithURL(address, seekTo));
  // The answer lambda captures the promise by reference, which stays valid because source.get()
  // below blocks this caller until the loader answers.
  std::promise<std::shared_ptr<ClipSource>> answered;
  auto source = answered.get_future();
  loadTextureSourceWithURL(address, seekTo, [&](std::shared_ptr<ClipSource> s) { answered.set_value(std::move(s)); });
  return source.get();
}

void SceneTrackLink::loadTextureSourceWithURL(const std::string& address, const MediaTime& seekTo, LoadAnswer answer) {
  loadTextureSourceForTrack(SourceLoader::kSharedLane, address, seekTo, std::move(answer));
}

void SceneTrackLink::loadTextureSourceForTrack(int32_t track, const std::string& address, const MediaTime& seekTo,
                                               LoadAnswer answer) {
  // The answer runs on the lane's thread: the Scene adds the loaded result, then the wrapped
  // source, or null when nothing was added, goes to the caller. Address and seekTo are copied
  // because the caller's references may be gone by then.
  loader_.load(track, address, seekTo, [this, address, seekTo, answer = std::move(answer)](LoadedSource loaded) {
    answer(wrap(scene_.addLoadedTextureSource(address, std::move(loaded), seekTo)));
  });
}

bool SceneTrackLink::removeTextureSourceByRef(const std::shared_ptr<ClipSource>& source) {
  std::shared_ptr<SceneClipSource> found;
  {
    std::lock_guard lock(mutex_);
    // Matched by pointer identity, so only a wrapper this link still holds is accepted; giving the
    // same wrapper back twice returns false the second time.
    auto it = std::find_if(sources_.begin(), sources_.end(), [&](const auto& s) { return s == source; });
    if (it == sources_.end()) return false;
    found = *it;
    sources_.erase(it);
  }
  // The wrapper leaves the list even when its texture is already gone; the result is then false
  // and the Scene is not asked.
  auto texture = found->source().lock();
  return texture && scene_.removeTextureSourceByRef(texture);
}

bool SceneTrackLink::registerHandler(const std::shared_ptr<TrackStateSource>& track) {
  return scene_.registerHandler(track);
}

bool SceneTrackLink::unregisterHandler(const std::shared_ptr<TrackStateSource>& track) {
  return scene_.unregisterHandler(track);
}

uint64_t SceneTrackLink::shownFrameTime() const { return scene_.prevShownTS(); }

size_t SceneTrackLink::sourceCount() const {
  // Locked because wrappers are added from loader threads while other threads may count.
  std::lock_guard lock(mutex_);
  return sources_.size();
}

}  // namespace tolvane
