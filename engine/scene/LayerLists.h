#pragma once
// The track layer lists: which track planes the compositor (SceneGL.h) renders, which it stacks
// on crossfader side A and side B, what the master output stacks in which order, which planes are
// return tracks, which feed the return tracks, which are group tracks and which planes belong to
// each group. All of them are rebuilt at once from the tracks' states of the frame, and only in
// frames that need it (LayerListRebuildTrigger).
//
// Rules, applied to the registered tracks in track-number order (equal numbers keep their
// registration order, so the result never depends on the sort):
// - an inactive track is in no list (but still counts when the crossfade mixer's place is
//   searched); a track with a negative number is in no list;
// - a return track (type 2) is a return and nothing else, whatever its crossfader side;
// - a group track (type 3) gets as children its active members (parent number − 1 equals its
//   number), in track-number order, and is not rendered like a track with a picture of its own;
// - normal and group tracks feed the returns; by crossfader side: 0 side A, 2 side B (active
//   only), 1 straight to the master, any other value no side;
// - beat alternation keeps, on each side, only the plane at position beat modulo its count;
// - the master stack is the unassigned planes with the crossfade mixer before the first plane
//   numbered above the highest crossfaded track, without the members of groups, then the
//   returns.
//
// Threads: render queue only, inside a frame, after every track's state of that frame has been
// set on its plane. The builder itself needs no GL.

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/render/Drawables.h"
#include "engine/scene/TrackGL.h"

namespace tolvane {

struct GlobalState;
class SceneData;
struct DeviceState;

struct LayerLists {
  using Planes = std::vector<std::shared_ptr<TexturedPlane>>;
  Planes activeObjects;             // rendered first: unassigned, side A, side B, without groups
  Planes composerLayersCrossfadeA;  // side A (one plane under beat alternation)
  Planes composerLayersCrossfadeB;  // side B (one plane under beat alternation)
  Planes masterStack;               // the master blend list, return planes at its end
  Planes returns;                   // the active return-track planes
  Planes returnTrackSources;        // the planes that can send to the returns
  Planes groupTrackObjects;         // the active group-track planes
};

// Builds the lists from the tracks (in registration order) and sets every record's children (a
// group's active members; empty for other tracks). A record whose plane is gone or whose plane
// has no state is skipped. `crossfadeMixer` is the plane placed in the master stack for the two
// crossfader sides.
LayerLists makeRenderAndBlendLists(const std::vector<std::shared_ptr<TrackGL>>& tracks, int32_t beat,
                                   bool beatAnimate, const std::shared_ptr<TexturedPlane>& crossfadeMixer);

// Writes the lists into the scene data: activeObjects, both sides, composerLayersMasterOutput
// slot 1 (master stack) and slot 2 (returns), returnTrackSources, groupTrackObjects. Slot 0 is
// left alone.
void storeLayerLists(LayerLists lists, SceneData& data);

// Both of the above with the beat of the global state and the scene data's crossfade mixer.
void makeRenderAndBlendListsUsingGlobalState(const std::vector<std::shared_ptr<TrackGL>>& tracks,
                                             const GlobalState& globalState, SceneData& data);

// Decides once per frame whether the lists must be rebuilt: when some track's activity, number,
// parent, type or crossfader side changed, when beat alternation needs a new pick (a new beat
// while two or more active tracks share a side), and in the first frame after a track was
// registered or unregistered. The last rule keeps a new track from staying invisible when its
// first state carries no change flag, and a removed track's plane from staying on the sides, the
// return sources or a group (the scene data's removal clears only some of the lists).
//
// Render queue only.
class LayerListRebuildTrigger {
 public:
  using States = std::vector<std::shared_ptr<DeviceState>>;

  // A track was registered or unregistered; the next frame rebuilds.
  void tracksChanged() { tracksChanged_ = true; }
  bool tracksChangedPending() const { return tracksChanged_; }

  // For the frame whose track states are `states`: true when the lists must be rebuilt now.
  // Reads the frame's new-beat flag and clears the registration flag.
  bool needsRebuild(const States& states, const GlobalState& globalState);

  // Some state of the frame carries a change of activity, number, type or crossfader side.
  static bool trackFlagsChanged(const States& states);
  // A new beat with alternation on and two or more active tracks on side A or on side B.
  static bool beatNeedsNewPick(const States& states, bool beatChanged, bool beatAnimate);

 private:
  bool tracksChanged_ = true;  // the first frame always builds the lists
};

}  // namespace tolvane
