#include "engine/comper/EditList.h"

#include "engine/platform/Log.h"

namespace tolvane {
namespace {

EditListEntry makeFiller(double atMs, double lengthMs) {
  EditListEntry filler;
  filler.compositionTime = atMs;
  filler.compositionDuration = lengthMs;
  filler.empty = true;
  return filler;
}

// Appends the held entries that still run after `last`'s end, newest first, each starting where
// the one before ended and skipping into its file by as much, while time is left before `untilMs`.
void resumeHeld(EditList& result, const EditList& held, double untilMs) {
  double pos = result.back().endTime();
  for (auto it = held.rbegin(); it != held.rend() && untilMs - pos > 0; ++it) {
    const EditListEntry& h = *it;
    if (h.endTime() <= pos) continue;
    EditListEntry piece = h;
    piece.compositionTime = pos;
    piece.compositionDuration = h.endTime() - pos;
    piece.videoStartTime = h.videoStartTime + (pos - h.compositionTime);
    pos = h.endTime();
    result.push_back(piece);
  }
}

}  // namespace

std::string EditListEntry::description() const {
  return stringFormat("EditListEntry: filestart = %f, compositionTime= %f,  compositionDuration= %f, file= %s%s",
                      videoStartTime, compositionTime, compositionDuration, file.c_str(), empty ? " (empty)" : "");
}

EditList applyPolyphonyModeAndLegato(const EditList& entries, double endMs) {
  EditList result;
  EditList held;
  double lastStart = -80.0;
  for (const EditListEntry& e : entries) {
    if (e.compositionTime - lastStart > kChordWindowMs) {
      if (!result.empty()) {
        EditListEntry& last = result.back();
        if (last.legato) {
          last.compositionDuration = e.compositionTime - last.compositionTime;
        } else if (!held.empty()) {
          resumeHeld(result, held, e.compositionTime);
          std::erase_if(held, [&](const EditListEntry& h) { return h.legato || h.endTime() <= e.compositionTime; });
        }
      }
      if (e.hasVideo()) result.push_back(e);
      lastStart = e.compositionTime;
    }
    held.push_back(e);
  }
  // Nothing was placed (no entry with video): there is no last clip to stretch or resume after.
  if (result.empty()) return result;
  EditListEntry& last = result.back();
  if (last.legato) {
    last.compositionDuration = endMs - last.compositionTime;
  } else if (!held.empty()) {
    resumeHeld(result, held, endMs);
  }
  return result;
}

EditList fillGaps(const EditList& entries, double startMs, double endMs) {
  EditList out;
  if (entries.empty()) return out;
  const double lead = entries.front().compositionTime - startMs;
  if (lead > kGapThresholdMs) out.push_back(makeFiller(startMs, lead));
  for (size_t i = 0; i < entries.size(); ++i) {
    out.push_back(entries[i]);
    const double end = entries[i].endTime();
    const double gap = (i + 1 < entries.size() ? entries[i + 1].compositionTime : endMs) - end;
    if (gap > kGapThresholdMs) out.push_back(makeFiller(end, gap));
  }
  return out;
}

}  // namespace tolvane
