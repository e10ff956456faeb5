#pragma once
// SceneData: the render engine's container of everything a frame is made from: every texture
// source that exists (players), every drawable plane, the draw lists the Scene rebuilds and the
// compositor reads, the crossfade mixer plane, the master effect-chain renderer and the global
// state of the frame being drawn. It is also where a texture source is made from a source
// address: the player choice (PlayerChoice.h) decides the kind, and the result is recorded on the
// source as its load status and alpha flag, which the track handler reports to the devices.
//
// Life of a source: created (counted, in TextureSources) -> removed (not counted, in
// TextureSourcesToCleanup, still alive) -> released by freeUnusedData() at the end of the frame,
// so no source goes away while the frame that still refers to it is drawn. At most 512 sources
// are counted at a time.
//
// Threads: made and used only on the Scene's render queue with the render context current (the
// mixer builds its programs when it is made); other threads reach it through the Scene's
// synchronous calls. No locks. The one exception is the static loadSource(), the file work of a
// load, which runs on the loader thread.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/playback/DeviceState.h"
#include "engine/platform/GLContext.h"
#include "engine/platform/MediaTime.h"
#include "engine/render/Drawables.h"
#include "engine/render/FrameSharing.h"
#include "engine/render/GLState.h"
#include "engine/render/KivCrypto.h"
#include "engine/render/TextureSource.h"
#include "engine/scene/GlobalState.h"
#include "engine/scene/PlayerChoice.h"

namespace tolvane {

// What loading a source address found: the player choice and, for the players that read their
// file as they are made (still images, Hap movies), the player itself, made off the render queue.
// For the players made on the render queue (movies), the file the load checked and probed: the
// player reads that descriptor, never the path again.
struct LoadedSource {
  PlayerChoice choice;
  std::shared_ptr<TextureSource> source;  // null: the scene data makes the player when it adds it
  std::shared_ptr<const MediaFile> file;  // for the player still to be made; null otherwise
};

class SceneData {
 public:
  using Planes = std::vector<std::shared_ptr<TexturedPlane>>;
  using Sources = std::vector<std::shared_ptr<TextureSource>>;

  static constexpr int32_t kMaxPlayers = 512;
  // The crossfade mixer's own track number.
  static constexpr int32_t kCrossfadeMixerTrackNR = 666;

  // Empty lists, the crossfade mixer (name "crossfadeMixer", scale (1, -1, 1), white, no
  // blending, its own track record, a 320 x 240 render output it keeps), no master chain and no
  // global state. The crypto reads the mixer's shader resources.
  explicit SceneData(kivCrypto crypto = kivCrypto());

  // Counts and keeps a source made elsewhere; nullptr for no source, or (logged) when 512 are
  // counted already.
  std::shared_ptr<TextureSource> addTextureSource(std::shared_ptr<TextureSource> source);
  // Makes the source for an address in one call: loadSource() and addLoadedTextureSource(). It
  // reads the file: the engine's track handlers load through the loader instead (SourceLoader.h).
  std::shared_ptr<TextureSource> addTextureSourceWithURL(const std::string& address, GLContext* localContext,
                                                         const MediaTime& seekTo);
  // The file work of making a source, split so that none of it runs on the render queue:
  // loadSource() checks and opens the file once, chooses the player (probing that descriptor)
  // and makes the players that read their file as they are made; any thread but the render
  // queue, and it may wait on the file system. An empty address loads nothing (kind 0, no source).
  static LoadedSource loadSource(const std::string& address, const MediaTime& seekTo);
  // The same from the check on: `file` is the address's file, already checked and opened (null:
  // as loadSource).
  static LoadedSource loadOpenedSource(const std::string& address, std::shared_ptr<const MediaFile> file,
                                       const MediaTime& seekTo);
  // What a load that could not be done answers: a placeholder with status 11 (unreachable).
  static LoadedSource unreachableSource();
  // Render queue: makes the player when the load did not (movies, placeholders, cameras, frame
  // sharing inputs; none of them reads its file here), sets the load status and alpha flag, counts
  // and keeps it. nullptr for an empty address or when 512 are counted already (logged); a source
  // the load made is then let go.
  std::shared_ptr<TextureSource> addLoadedTextureSource(const std::string& address, LoadedSource loaded,
                                                        GLContext* localContext, const MediaTime& seekTo);
  // A test-pattern source, under the same limit.
  std::shared_ptr<TextureSource> addTextureSourceNoiseOnLocalContext(GLContext* localContext);
  // Forgets a counted source: clears it from every plane, stops or releases its load to memory,
  // and keeps it alive until the end of the frame. False when it is not one of ours.
  bool removeTextureSourceByRef(const std::shared_ptr<TextureSource>& source);
  // Clears the source from the first and second texture of every plane; true when some plane
  // showed it.
  bool removeAllRefsToTextureSource(const std::shared_ptr<TextureSource>& source);
  // End of frame: every source drops the decoded frames it no longer needs; the sources removed
  // during the frame release their frames and are let go. True.
  bool freeUnusedData();
  // Takes a plane out of the scene: it loses its delegate; a plain track plane's player is
  // removed as above and its textures cleared; it leaves every list it was in. True.
  bool removeGLObject(const std::shared_ptr<TexturedPlane>& plane);

  // Makes the source of a player kind (a placeholder, logged, for a kind without one, and for a
  // frame-sharing address when no input maker is set or it made nothing). A file player reads
  // `file` when it is given, else opens the address itself.
  std::shared_ptr<TextureSource> makePlayer(PlayerKind kind, const std::string& address, int32_t videoTrackIndex,
                                            GLContext* localContext, const MediaTime& seekTo,
                                            const std::shared_ptr<const MediaFile>& file = nullptr) const;
  // Who makes the sources of frame-sharing addresses (the sharing back end, handed over by the
  // Scene); without one such an address gets a placeholder.
  void setSyphonInputFactory(SyphonInputFactory factory) { syphonInputFactory_ = std::move(factory); }

  int32_t totalPlayerCount() const { return totalPlayerCount_; }
  Planes& ObjectData() { return objectData_; }
  const Sources& TextureSources() const { return textureSources_; }
  Planes& PlayerObjects() { return playerObjects_; }
  const Sources& TextureSourcesToCleanup() const { return textureSourcesToCleanup_; }
  Planes& activeObjects() { return activeObjects_; }
  Planes& groupTrackObjects() { return groupTrackObjects_; }
  Planes& composerLayersCrossfadeA() { return composerLayersCrossfadeA_; }
  Planes& composerLayersCrossfadeB() { return composerLayersCrossfadeB_; }
  Planes& returnTrackSources() { return returnTrackSources_; }
  // Index 1: the master blend list; 2: the return-track planes; 0 stays empty.
  std::array<Planes, 3>& composerLayersMasterOutput() { return composerLayersMasterOutput_; }
  const std::shared_ptr<const GlobalState>& globalState() const { return globalState_; }
  void setGlobalState(std::shared_ptr<const GlobalState> state) { globalState_ = std::move(state); }
  const std::shared_ptr<TexturedPlaneMixer>& CrossfadeMixer() const { return crossfadeMixer_; }
  const std::shared_ptr<DeviceState>& CrossfadeMixerDeviceState() const { return crossfadeMixerDeviceState_; }
  const std::shared_ptr<EffectChainOutput>& fxStack() const { return fxStack_; }
  void setFxStack(std::shared_ptr<EffectChainOutput> chain) { fxStack_ = std::move(chain); }
  const glTextureState& defaultTextureState() const { return defaultTextureState_; }

 private:
  bool underLimit() const;
  // The players that read their file as they are made, made on the loader from loaded.file.
  static void makeOnLoader(const std::string& address, LoadedSource& loaded, const MediaTime& seekTo);

  int32_t totalPlayerCount_ = 0;
  Planes objectData_;
  Sources textureSources_;
  Planes playerObjects_;
  Sources textureSourcesToCleanup_;
  Planes activeObjects_;
  Planes groupTrackObjects_;
  Planes composerLayersCrossfadeA_;
  Planes composerLayersCrossfadeB_;
  Planes returnTrackSources_;
  std::array<Planes, 3> composerLayersMasterOutput_;
  std::shared_ptr<const GlobalState> globalState_;
  std::shared_ptr<TexturedPlaneMixer> crossfadeMixer_;
  std::shared_ptr<DeviceState> crossfadeMixerDeviceState_;
  std::shared_ptr<EffectChainOutput> fxStack_;
  glTextureState defaultTextureState_ = glTextureState::defaultState();
  SyphonInputFactory syphonInputFactory_;
};

}  // namespace tolvane
