#pragma once
// The clips of a comp and the two list passes that turn the arrangement's clips into one line of
// clips: the overlap resolution (one clip seen at any moment, a clip cut off by a shorter later
// one resumes where it would be) and the gap filling (a filler entry wherever nothing plays).
//
// Pure values and functions: no files, no threads. Times are milliseconds on the arrangement.

#include <cstdint>
#include <string>
#include <vector>

namespace tolvane {

struct EditListEntry {
  std::string file;            // the clip's movie file; empty for a filler entry
  double compositionTime = 0;  // ms: where the clip starts on the arrangement
  double videoStartTime = 0;   // ms: the clip's in-point in its file
  double compositionDuration = 0;  // ms: the clip's length
  bool empty = false;          // a filler entry made by the gap filling
  bool legato = false;
  int32_t mode = 0;            // bit 0: the clip contributes video

  bool hasVideo() const { return (mode & 1) != 0; }
  double endTime() const { return compositionTime + compositionDuration; }
  // "EditListEntry: filestart = ..., compositionTime= ..., ..." for the log.
  std::string description() const;
};

using EditList = std::vector<EditListEntry>;

// Entries that start no more than this after the entry that opened their chord belong to it.
inline constexpr double kChordWindowMs = 40.0;
// Gaps longer than this (milliseconds, not 40 ms) get a filler entry.
inline constexpr double kGapThresholdMs = 0.04;

// Resolves overlapping clips, taking the entries in list order. `endMs` is the comp's end. An
// entry that opens a chord and has video is placed; later entries of its chord are only held; held
// entries resume after a placed clip ends, from their matching point, until the next chord. A
// legato clip lasts exactly until the next chord (or `endMs`). The result may be empty (no entry
// with video).
EditList applyPolyphonyModeAndLegato(const EditList& entries, double endMs);

// Copies the entries and puts a filler entry (empty set, no file, in-point 0) into every gap
// longer than kGapThresholdMs: before the first entry (from `startMs`), between entries and after
// the last (up to `endMs`). An empty list stays empty.
EditList fillGaps(const EditList& entries, double startMs, double endMs);

}  // namespace tolvane
