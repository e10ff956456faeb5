#include "engine/scene/LayerLists.h"

#include <algorithm>
#include <unordered_set>

#include "engine/playback/DeviceState.h"
#include "engine/scene/GlobalState.h"
#include "engine/scene/SceneData.h"

namespace tolvane {
namespace {

constexpr TrackType kTrackTypeReturn = TrackType::kReturn;
constexpr TrackType kTrackTypeGroup = TrackType::kGroup;
constexpr CrossfadeSide kSideA = CrossfadeSide::kA;
constexpr CrossfadeSide kNoSide = CrossfadeSide::kNone;
constexpr CrossfadeSide kSideB = CrossfadeSide::kB;

using Planes = LayerLists::Planes;

// One registered track as the builder sees it.
struct Entry {
  TrackGL* track;
  std::shared_ptr<TexturedPlane> plane;
  std::shared_ptr<DeviceState> state;
};

void removeAll(Planes& list, const std::unordered_set<const TexturedPlane*>& gone) {
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& p) { return gone.count(p.get()) != 0; }),
             list.end());
}

// The one plane at position beat modulo the count (the beat taken as an unsigned 64-bit number,
// so a negative beat wraps as it does there).
void pickForBeat(Planes& side, int32_t beat) {
  if (side.empty()) return;
  const auto position = static_cast<uint64_t>(static_cast<int64_t>(beat)) % side.size();
  side = Planes{side[static_cast<size_t>(position)]};
}

}  // namespace

LayerLists makeRenderAndBlendLists(const std::vector<std::shared_ptr<TrackGL>>& tracks, int32_t beat,
                                   bool beatAnimate, const std::shared_ptr<TexturedPlane>& crossfadeMixer) {
  // The working list: every record with a plane and a state, ordered by track number; equal
  // numbers keep their registration order.
  std::vector<Entry> working;
  working.reserve(tracks.size());
  for (const auto& track : tracks) {
    if (!track) continue;
    auto plane = track->objectData();
    auto state = plane ? plane->deviceState() : nullptr;
    if (!state) continue;
    working.push_back(Entry{track.get(), std::move(plane), std::move(state)});
  }
  std::stable_sort(working.begin(), working.end(),
                   [](const Entry& a, const Entry& b) { return a.state->trackNR < b.state->trackNR; });

  Planes unassigned, sideA, sideB, returns, sources, groups;
  std::vector<const TrackGL*> groupTracks;
  std::unordered_set<const TexturedPlane*> inactive;
  int64_t highestCrossfaded = -1;

  for (const Entry& entry : working) {
    const DeviceState& s = *entry.state;
    const auto& p = entry.plane;
    if (!s.active) inactive.insert(p.get());
    if (s.trackNR < 0) {
      entry.track->setChildren({});
      continue;
    }
    if (s.trackType == kTrackTypeReturn) {
      entry.track->setChildren({});
      returns.push_back(p);
      continue;
    }
    if (s.trackType == kTrackTypeGroup) {
      groups.push_back(p);
      groupTracks.push_back(entry.track);
      Planes members;
      for (const Entry& other : working) {
        if (other.track == entry.track || !other.state->active) continue;
        // Compared in 64 bits: a parent number of INT32_MIN must not wrap.
        if (static_cast<int64_t>(other.state->parentTrackNR) - 1 == s.trackNR) members.push_back(other.plane);
      }
      entry.track->setChildren(std::move(members));
    } else {
      entry.track->setChildren({});
    }
    sources.push_back(p);
    switch (s.crossfadeAssign) {
      case kSideA:
      case kSideB:
        if (s.active) {
          (s.crossfadeAssign == kSideA ? sideA : sideB).push_back(p);
          highestCrossfaded = std::max<int64_t>(highestCrossfaded, s.trackNR);
        }
        break;
      case kNoSide:
        unassigned.push_back(p);
        break;
      case CrossfadeSide::kOff:
        break;
    }
  }

  const bool crossfaded = !sideA.empty() || !sideB.empty();
  if (beatAnimate) {
    pickForBeat(sideA, beat);
    pickForBeat(sideB, beat);
  }

  Planes master = unassigned;
  if (crossfaded && crossfadeMixer) {
    // The crossfader's result takes the stacking place of the highest-numbered track feeding it.
    auto above = std::find_if(master.begin(), master.end(), [&](const auto& p) {
      const auto state = p->deviceState();
      return state && state->trackNR > highestCrossfaded;
    });
    master.insert(above, crossfadeMixer);
  }

  Planes active = unassigned;
  active.insert(active.end(), sideA.begin(), sideA.end());
  active.insert(active.end(), sideB.begin(), sideB.end());

  // A group's members are drawn inside the group, not on the master stack; the group plane has
  // no picture of its own to render first.
  std::unordered_set<const TexturedPlane*> groupPlanes, members;
  for (size_t i = 0; i < groups.size(); ++i) {
    groupPlanes.insert(groups[i].get());
    for (const auto& child : groupTracks[i]->children()) members.insert(child.get());
  }
  removeAll(active, groupPlanes);
  removeAll(master, members);

  for (Planes* list : {&active, &sideA, &sideB, &master, &returns, &sources, &groups}) removeAll(*list, inactive);

  LayerLists lists;
  lists.activeObjects = std::move(active);
  lists.composerLayersCrossfadeA = std::move(sideA);
  lists.composerLayersCrossfadeB = std::move(sideB);
  lists.masterStack = std::move(master);
  lists.masterStack.insert(lists.masterStack.end(), returns.begin(), returns.end());
  lists.returns = std::move(returns);
  lists.returnTrackSources = std::move(sources);
  lists.groupTrackObjects = std::move(groups);
  return lists;
}

void storeLayerLists(LayerLists lists, SceneData& data) {
  data.activeObjects() = std::move(lists.activeObjects);
  data.composerLayersCrossfadeA() = std::move(lists.composerLayersCrossfadeA);
  data.composerLayersCrossfadeB() = std::move(lists.composerLayersCrossfadeB);
  data.composerLayersMasterOutput()[1] = std::move(lists.masterStack);
  data.composerLayersMasterOutput()[2] = std::move(lists.returns);
  data.returnTrackSources() = std::move(lists.returnTrackSources);
  data.groupTrackObjects() = std::move(lists.groupTrackObjects);
}

void makeRenderAndBlendListsUsingGlobalState(const std::vector<std::shared_ptr<TrackGL>>& tracks,
                                             const GlobalState& globalState, SceneData& data) {
  storeLayerLists(makeRenderAndBlendLists(tracks, globalState.beat, globalState.beatAnimate, data.CrossfadeMixer()),
                  data);
}

// ---- LayerListRebuildTrigger ----

bool LayerListRebuildTrigger::trackFlagsChanged(const States& states) {
  return std::any_of(states.begin(), states.end(), [](const auto& s) {
    return s && (s->crossfadeChanged || s->trackNRchanged || s->activeChanged || s->trackTypeChanged);
  });
}

bool LayerListRebuildTrigger::beatNeedsNewPick(const States& states, bool beatChanged, bool beatAnimate) {
  if (!beatChanged || !beatAnimate) return false;
  int onA = 0;
  int onB = 0;
  for (const auto& s : states) {
    if (!s || !s->active) continue;
    onA += s->crossfadeAssign == kSideA;
    onB += s->crossfadeAssign == kSideB;
  }
  return onA >= 2 || onB >= 2;
}

bool LayerListRebuildTrigger::needsRebuild(const States& states, const GlobalState& globalState) {
  bool rebuild = trackFlagsChanged(states);
  // A frame's beat flag says the beat changed since the previous frame (GlobalSettings), so a
  // beat is acted on in one frame only, whether or not alternation is on.
  rebuild = beatNeedsNewPick(states, globalState.beatChanged, globalState.beatAnimate) || rebuild;
  rebuild = tracksChanged_ || rebuild;
  tracksChanged_ = false;
  return rebuild;
}

}  // namespace tolvane
