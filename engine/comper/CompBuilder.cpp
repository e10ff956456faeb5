/*
 * Decides whether a comp's clips can be built, then lays the resolved and filled edit list out as
 * a Composition whose times are in seconds. checkFiles probes each clip that does not have a
 * picture name. resultWordFor turns the resulting code into the word that ends the job, or into
 * nothing when every video is Hap. layOutComp runs after the EditList passes and probes each
 * reachable clip again, placing it on the video track, the audio track or both.
 */
#include "engine/comper/CompBuilder.h"

#include "engine/comper/MediaProbe.h"
#include "engine/platform/Log.h"

namespace tolvane {
namespace {

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool isPictureName(const std::string& path) {
  // Matching is case-sensitive and limited to these four spellings, so ".Png" or ".jpeg" falls
  // through to probing.
  for (const char* ext : {".png", ".jpg", ".PNG", ".JPG"})
    if (endsWith(path, ext)) return true;
  return false;
}

}  // namespace

CompFileCheck checkFiles(const EditList& entries) {
  bool picture = false, hap = false, other = false;
  for (const EditListEntry& e : entries) {
    if (isPictureName(e.file)) {
      picture = true;
      continue;
    }
    const MediaInfo info = probeMedia(e.file);
    // probeMedia returns an all-false MediaInfo for an unreachable or unreadable file, so such
    // clips count as neither Hap nor other video.
    if (!info.hasVideo) continue;
    (info.videoIsHap ? hap : other) = true;
  }
  // The checks run in order of precedence, so one picture among Hap clips still gives kPicture.
  if (picture) return CompFileCheck::kPicture;
  if (hap && other) return CompFileCheck::kCodecMix;
  if (hap) return CompFileCheck::kAllHap;
  if (other) return CompFileCheck::kNoHap;
  return CompFileCheck::kNoVideo;
}

std::optional<std::string> resultWordFor(CompFileCheck code) {
  switch (code) {
    case CompFileCheck::kNoVideo: return "notplayable";
    case CompFileCheck::kPicture: return "foundpicture";
    case CompFileCheck::kCodecMix:
    // kNoHap gets the same word as a mix, so only a comp whose videos are all Hap goes on to be
    // built.
    case CompFileCheck::kNoHap: return "codecmix";
    case CompFileCheck::kAllHap: return std::nullopt;
  }
  // Reached only for a value outside the enumerators.
  return std::nullopt;
}

Composition layOutComp(const EditList& entries, double startMs, const std::optional<std::string>& audioFile) {
  Composition comp;
  for (size_t i = 0; i < entries.size(); ++i) {
    const EditListEntry& e = entries[i];
    // A clip's length runs to the next entry's start, not its own duration; only the last entry
    // uses compositionDuration.
    const double lengthMs = i + 1 < entries.size() ? entries[i + 1].compositionTime - e.compositionTime : e.compositionDuration;
    MediaSegment seg;
    seg.file = e.file;
    seg.filler = e.empty;
    seg.sourceStartSec = e.empty ? 0 : e.videoStartTime / 1000.0;
    seg.positionSec = (e.compositionTime - startMs) / 1000.0;
    seg.durationSec = lengthMs / 1000.0;
    // A clip that starts before the comp loses its part before time zero.
    if (seg.positionSec < 0) {
      // Example: a clip at 1000 ms, 2000 ms long, with startMs 1500 gets position -0.5 s. Its
      // source start moves on by 0.5 s, its duration drops to 1.5 s and it sits at 0.
      if (!seg.filler) seg.sourceStartSec -= seg.positionSec;
      seg.durationSec += seg.positionSec;
      seg.positionSec = 0;
    }
    // A clip that ends at or before the comp's start is dropped here.
    if (seg.durationSec <= 0) continue;
    if (e.empty) {
      comp.video.push_back(seg);
      // With a separate audio file, fillers stay off the audio track, which holds only that file.
      if (!audioFile) comp.audio.push_back(seg);
      continue;
    }
    if (!isReachableFile(e.file)) {
      LogFormat("file is not reachable: %s", e.file.c_str());
      continue;
    }
    const MediaInfo info = probeMedia(e.file);
    if (info.hasVideo) {
      comp.video.push_back(seg);
    } else {
      LogFormat("No video track");
    }
    if (!audioFile) {
      if (info.hasAudio) {
        comp.audio.push_back(seg);
      } else {
        LogFormat("No audio track");
        // The silent filler keeps the clip's timing, so the audio segments line up with the video
        // ones.
        MediaSegment silence = seg;
        silence.filler = true;
        silence.file.clear();
        comp.audio.push_back(silence);
      }
    }
  }
  if (audioFile) {
    if (probeMedia(*audioFile).hasAudio) {
      // The file is placed from its own start at the comp's time zero, in place of every clip's
      // audio.
      comp.audio.push_back(MediaSegment{*audioFile, 0, -1, 0, false});
    } else {
      LogFormat("No seperate audio track");
    }
  }
  return comp;
}

}  // namespace tolvane
