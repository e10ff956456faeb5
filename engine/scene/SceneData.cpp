/*
 * Turns source addresses into counted texture sources and manages their life in the scene data. A
 * table of player classes maps each player kind to its maker and to where it may be made.
 * loadSource() and loadOpenedSource() run on the loader thread: they choose the player and make
 * only the loader-made kinds, with no render context. addLoadedTextureSource() finishes on the
 * render queue through makePlayer(), under the 512-source count. Removal clears the source from
 * planes and parks it in the cleanup list until freeUnusedData() runs at the end of the frame;
 * removeGLObject() takes a plane out of the draw lists.
 */
#include "engine/scene/SceneData.h"

#include <algorithm>
#include <functional>
#include <typeinfo>

#include "engine/platform/Log.h"
#include "engine/sources/TextureSourceAVF.h"
#include "engine/sources/TextureSourceDummy.h"
#include "engine/sources/TextureSourceHAP.h"
#include "engine/sources/TextureSourceImage.h"
#include "engine/sources/TextureSourceNoise.h"
#include "engine/sources/TextureSourcePlayers.h"
#include "engine/sources/TextureSourceVT.h"
#include "engine/sources/capture/TextureSourceCaptureDevice.h"

namespace tolvane {
namespace {

// Logged by underLimit() on every refused add, so each refusal is logged once.
constexpr const char* kLimitReachedLog = "Can't create a new player, maximum already reached.";

// `file`: the file the load checked and opened, which the player reads (null: the player opens
// the address itself, once).
using PlayerFactory = std::shared_ptr<TextureSource> (*)(const std::string& address,
                                                         const std::shared_ptr<const MediaFile>& file, int32_t track,
                                                         GLContext* context, const MediaTime& seekTo);

// How a player meets its file when it is made.
enum class MadeOn {
  kRenderQueue,  // makes no read of its file in its constructor (movies open theirs on their own queues)
  kLoader,       // reads its file in its constructor: made on the loader thread, never on the render queue
};

// One row per player kind. A null make means the table has no maker for that kind, and
// makePlayer() falls back to a placeholder.
struct PlayerClass {
  PlayerKind kind;
  PlayerFactory make;
  MadeOn madeOn;
};

// Fallback maker and the placeholder row's maker. It uses only the address and ignores the file,
// track, context and seek time.
std::shared_ptr<TextureSource> makePlaceholder(const std::string& address, const std::shared_ptr<const MediaFile>&,
                                               int32_t, GLContext*, const MediaTime&) {
  return std::make_shared<TextureSourceDummy>(address);
}

using File = std::shared_ptr<const MediaFile>;

// Searched in order by playerClassFor(), so the first row with a kind wins. The two AVF rows
// differ only in the flag they pass. Only the Hap and image rows are made on the loader.
const std::array kPlayerClasses = {
    PlayerClass{PlayerKind::kHap,
                [](const std::string& a, const File& f, int32_t t, GLContext* c,
                   const MediaTime& s) -> std::shared_ptr<TextureSource> {
                  return std::make_shared<TextureSourceHAP>(a, t, c, s, true, f);
                },
                MadeOn::kLoader},
    PlayerClass{PlayerKind::kAVFNoAcceleration,
                [](const std::string& a, const File& f, int32_t t, GLContext* c,
                   const MediaTime& s) -> std::shared_ptr<TextureSource> {
                  return std::make_shared<TextureSourceAVF>(a, t, c, s, false, f);
                },
                MadeOn::kRenderQueue},
    PlayerClass{PlayerKind::kAVF,
                [](const std::string& a, const File& f, int32_t t, GLContext* c,
                   const MediaTime& s) -> std::shared_ptr<TextureSource> {
                  return std::make_shared<TextureSourceAVF>(a, t, c, s, true, f);
                },
                MadeOn::kRenderQueue},
    PlayerClass{PlayerKind::kImage,
                [](const std::string& a, const File& f, int32_t, GLContext* c,
                   const MediaTime&) -> std::shared_ptr<TextureSource> {
                  // An image reads the file the load already opened when there is one, and
                  // otherwise opens the address itself.
                  return f ? std::make_shared<TextureSourceImage>(f, c) : std::make_shared<TextureSourceImage>(a, c);
                },
                MadeOn::kLoader},
    PlayerClass{PlayerKind::kPlaceholder, &makePlaceholder, MadeOn::kRenderQueue},
    PlayerClass{PlayerKind::kVT,
                [](const std::string& a, const File& f, int32_t t, GLContext* c,
                   const MediaTime& s) -> std::shared_ptr<TextureSource> {
                  return std::make_shared<TextureSourceVT>(a, t, c, s, true, f);
                },
                MadeOn::kRenderQueue},
    PlayerClass{PlayerKind::kCaptureDevice,
                [](const std::string& a, const File&, int32_t, GLContext* c,
                   const MediaTime&) -> std::shared_ptr<TextureSource> {
                  return std::make_shared<TextureSourceCaptureDevice>(a, c);
                },
                MadeOn::kRenderQueue},
    // Made by the frame-sharing input maker the scene data is handed (makePlayer).
    PlayerClass{PlayerKind::kSyphonInput, nullptr, MadeOn::kRenderQueue},
};

// Linear scan of the table. Returns nullptr for a kind that has no row.
const PlayerClass* playerClassFor(PlayerKind kind) {
  for (const PlayerClass& entry : kPlayerClasses)
    if (entry.kind == kind) return &entry;
  return nullptr;
}

// Removes every copy of item, duplicates included, and keeps the order of the rest.
template <typename T>
void eraseAll(std::vector<std::shared_ptr<T>>& list, const std::shared_ptr<T>& item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

}  // namespace

// The mixer gets its own state record, always active and fully opaque with normal blend, under
// track number 666 so it cannot collide with a real track.
SceneData::SceneData(kivCrypto crypto) {
  crossfadeMixerDeviceState_ = std::make_shared<DeviceState>();
  crossfadeMixerDeviceState_->active = true;
  crossfadeMixerDeviceState_->trackNR = kCrossfadeMixerTrackNR;
  crossfadeMixerDeviceState_->opacity = 1.0f;
  crossfadeMixerDeviceState_->blendMode = BlendMode::kNormal;

  crossfadeMixer_ = std::make_shared<TexturedPlaneMixer>(std::move(crypto));
  crossfadeMixer_->setName("crossfadeMixer");
  crossfadeMixer_->setScale({1.0f, -1.0f, 1.0f});
  crossfadeMixer_->setColor({1.0f, 1.0f, 1.0f, 1.0f});
  crossfadeMixer_->setGlstate(glState::defaultStateNoBlending());
  crossfadeMixer_->setDeviceState(crossfadeMixerDeviceState_);
  // Each frame's mixed output is cached in this 320 x 240 target, which the mixer keeps.
  crossfadeMixer_->setLatestRenderOutput(std::make_shared<TextureSourceFBO>(320, 240, false));
  crossfadeMixer_->setCacheRenderOutput(true);
}

// Adding is allowed while fewer than 512 are counted. With 511 counted one more goes in; with 512
// counted this logs and refuses.
bool SceneData::underLimit() const {
  if (totalPlayerCount_ < kMaxPlayers) return true;
  logLine(kLimitReachedLog);
  return false;
}

// A null source is refused without a log line. The count goes up only for a source that is kept.
std::shared_ptr<TextureSource> SceneData::addTextureSource(std::shared_ptr<TextureSource> source) {
  if (!source || !underLimit()) return nullptr;
  ++totalPlayerCount_;
  textureSources_.push_back(source);
  return source;
}

std::shared_ptr<TextureSource> SceneData::makePlayer(PlayerKind kind, const std::string& address,
                                                     int32_t videoTrackIndex, GLContext* localContext,
                                                     const MediaTime& seekTo,
                                                     const std::shared_ptr<const MediaFile>& file) const {
  // The frame-sharing maker is tried first. If none is set, or it returns null, the table row for
  // that kind has no maker, so the address ends up as a logged placeholder.
  if (kind == PlayerKind::kSyphonInput && syphonInputFactory_) {
    if (auto source = syphonInputFactory_(address, localContext)) return source;
  }
  const PlayerClass* entry = playerClassFor(kind);
  if (entry && entry->make) return entry->make(address, file, videoTrackIndex, localContext, seekTo);
  LogFormat("Can't find player for %s", address.c_str());
  return makePlaceholder(address, file, videoTrackIndex, localContext, seekTo);
}

// An empty address returns a default LoadedSource with no file, no source and no player choice.
LoadedSource SceneData::loadSource(const std::string& address, const MediaTime& seekTo) {
  LoadedSource loaded;
  if (address.empty()) return loaded;
  // choosePlayer() opens the file once and stores it in loaded.file, so no later step opens the
  // path again.
  loaded.choice = choosePlayer(address, &loaded.file);
  makeOnLoader(address, loaded, seekTo);
  return loaded;
}

LoadedSource SceneData::loadOpenedSource(const std::string& address, std::shared_ptr<const MediaFile> file,
                                         const MediaTime& seekTo) {
  // Without an opened file this is the full load, check included.
  if (!file) return loadSource(address, seekTo);
  LoadedSource loaded;
  loaded.choice = choosePlayer(file);
  loaded.file = std::move(file);
  makeOnLoader(address, loaded, seekTo);
  return loaded;
}

void SceneData::makeOnLoader(const std::string& address, LoadedSource& loaded, const MediaTime& seekTo) {
  // Loader-made kinds get a null context. The file is dropped once a player exists, or when the
  // chosen track index is negative. For example, an image made here drops it, while a movie with
  // track 0 keeps it for the render queue.
  const PlayerClass* entry = playerClassFor(loaded.choice.kind);
  // The players that read their file as they are made get no render context: they keep their
  // GL work for their own context or for the bind.
  if (entry && entry->make && entry->madeOn == MadeOn::kLoader)
    loaded.source = entry->make(address, loaded.file, loaded.choice.videoTrackIndex, nullptr, seekTo);
  // Only the players still to be made need the file; the others hold it themselves.
  if (loaded.source || loaded.choice.videoTrackIndex < 0) loaded.file.reset();
}

// Has no source and no file, so addLoadedTextureSource() makes a placeholder through makePlayer()
// and tags it unreachable.
LoadedSource SceneData::unreachableSource() {
  LoadedSource loaded;
  loaded.choice.kind = PlayerKind::kPlaceholder;
  loaded.choice.status = LoadStatus::kUnreachable;
  return loaded;
}

std::shared_ptr<TextureSource> SceneData::addLoadedTextureSource(const std::string& address, LoadedSource loaded,
                                                                 GLContext* localContext, const MediaTime& seekTo) {
  // The limit is checked before any player is made. A refused call drops the loaded source when
  // `loaded` goes out of scope.
  if (address.empty() || !underLimit()) return nullptr;
  const PlayerChoice& choice = loaded.choice;
  std::shared_ptr<TextureSource> source = std::move(loaded.source);
  if (!source) source = makePlayer(choice.kind, address, choice.videoTrackIndex, localContext, seekTo, loaded.file);
  if (!source) return nullptr;
  // Status and alpha flag are set on every source that is kept, whether the loader or the render
  // queue made it.
  ++totalPlayerCount_;
  source->setLoadStatus(choice.status);
  source->setCodecSupportsAlpha(choice.codecSupportsAlpha);
  textureSources_.push_back(source);
  return source;
}

std::shared_ptr<TextureSource> SceneData::addTextureSourceWithURL(const std::string& address, GLContext* localContext,
                                                                  const MediaTime& seekTo) {
  // Checking here, before loadSource(), keeps a full scene from reading the file.
  // addLoadedTextureSource() then checks the limit again.
  if (address.empty() || !underLimit()) return nullptr;
  return addLoadedTextureSource(address, loadSource(address, seekTo), localContext, seekTo);
}

std::shared_ptr<TextureSource> SceneData::addTextureSourceNoiseOnLocalContext(GLContext* localContext) {
  if (!underLimit()) return nullptr;
  auto source = std::make_shared<TextureSourceNoise>(localContext);
  ++totalPlayerCount_;
  textureSources_.push_back(source);
  return source;
}

// Both texture slots are checked independently, so a plane that shows the source in both has both
// cleared.
bool SceneData::removeAllRefsToTextureSource(const std::shared_ptr<TextureSource>& source) {
  bool found = false;
  for (const auto& plane : objectData_) {
    if (plane->texture() == source) {
      plane->setTexture(nullptr);
      found = true;
    }
    if (plane->texture2() == source) {
      plane->setTexture2(nullptr);
      found = true;
    }
  }
  return found;
}

bool SceneData::removeTextureSourceByRef(const std::shared_ptr<TextureSource>& source) {
  // A null source, or nothing counted or kept, answers false without searching.
  if (!source || totalPlayerCount_ == 0 || textureSources_.empty()) return false;
  const auto it = std::find(textureSources_.begin(), textureSources_.end(), source);
  if (it == textureSources_.end()) return false;
  // Planes are cleared first, so no plane still draws a source that has left the list.
  removeAllRefsToTextureSource(source);
  textureSources_.erase(it);
  // A player that is loading into memory has that load cancelled; otherwise its memory buffers are
  // released.
  if (auto* player = dynamic_cast<TextureSourcePlayers*>(source.get())) {
    if (player->loadramInProgress())
      player->cancelLoadram();
    else
      player->releaseLoadramBuffers();
  }
  // The cleanup list keeps the source alive until freeUnusedData() at the end of the frame.
  textureSourcesToCleanup_.push_back(source);
  // The clamp keeps the count from going below zero.
  totalPlayerCount_ = std::max(0, totalPlayerCount_ - 1);
  return true;
}

// Live sources trim their decoded frames first. Then the removed sources free their CPU resources,
// and clearing the list drops the scene data's hold on them.
bool SceneData::freeUnusedData() {
  for (const auto& source : textureSources_) source->freeUnusedData();
  if (!textureSourcesToCleanup_.empty()) {
    for (const auto& source : textureSourcesToCleanup_) source->freeCPUResources();
    textureSourcesToCleanup_.clear();
  }
  return true;
}

bool SceneData::removeGLObject(const std::shared_ptr<TexturedPlane>& plane) {
  if (!plane) return true;
  // The delegate is cleared for every plane type, not only track planes.
  plane->setDrawDelegate(nullptr);
  // Only a plain track plane owns its player; mixers and effect planes share theirs.
  if (typeid(*plane) == typeid(TexturedPlane)) {
    if (const auto texture = plane->texture(); texture && dynamic_cast<TextureSourcePlayers*>(texture.get()))
      removeTextureSourceByRef(texture);
    plane->setTexture(nullptr);
    plane->setTexture2(nullptr);
  }
  // The plane leaves the object, player, active and group-track lists and each master output list,
  // wherever it appears there.
  eraseAll(objectData_, plane);
  eraseAll(playerObjects_, plane);
  eraseAll(activeObjects_, plane);
  eraseAll(groupTrackObjects_, plane);
  for (auto& list : composerLayersMasterOutput_) eraseAll(list, plane);
  return true;
}

}  // namespace tolvane
