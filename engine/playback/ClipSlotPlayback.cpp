/*
 * Follows the clip that Live plays in a clip slot. The message-side setters store Live's reports
 * and the anchor in one Anchor under anchorMutex_. Each frame, updateforTime extrapolates twice,
 * once from the anchor and once from the latest report, and returns the anchored result. When the
 * two differ by more than the tolerance, it moves the anchor onto the report. The video is held
 * weakly behind videoMutex_. setVideo, setWarping and refreshWarpMarkers reload warpMarkers_ from
 * it, and the first two can answer the parent with a marker-warning reply.
 */
#include "engine/playback/ClipSlotPlayback.h"

#include <cmath>

#include "engine/platform/Clock.h"
#include "engine/platform/Log.h"
#include "engine/protocol/Replies.h"

namespace tolvane {
namespace {

constexpr double kNsPerSecond = 1e9;

// A timeNs of 0 always means "now", so a real timestamp of 0 cannot be passed through here.
uint64_t nowIfZero(uint64_t timeNs) { return timeNs != 0 ? timeNs : clock::nowNs(); }

// Wraps a beat position into loopStart … loopEnd once it reaches loopEnd. A loop that ends at or
// before its start does not wrap. One fmod, however far past the loop the position is.
double wrapIntoLoop(double beat, double loopStart, double loopEnd) {
  double length = loopEnd - loopStart;
  // The negated comparisons also send a NaN length or beat straight back. A beat before loopEnd is
  // returned unchanged, even when it lies before loopStart. Example: loop 4…8, beat 13 gives 4 +
  // fmod(9, 4) = 5.
  if (!(length > 0.0) || !(beat >= loopEnd)) return beat;
  return loopStart + std::fmod(beat - loopStart, length);
}

}  // namespace

ClipSlotPlayback::ClipSlotPlayback(PlaybackParent* parent) : parent_(parent) {}

void ClipSlotPlayback::setPosition(double position, uint64_t timeNs, bool ref) {
  // The clock is read before the lock is taken, so the render queue never waits on a clock call.
  double time = static_cast<double>(nowIfZero(timeNs));
  std::lock_guard lock(anchorMutex_);
  anchor_.position = position;
  anchor_.positionTime = time;
  // Without ref, only the report moves; updateforTime keeps extrapolating from the old anchor
  // until drift re-anchors it.
  if (ref) {
    anchor_.refPosition = position;
    anchor_.refPositionTime = time;
  }
}

bool ClipSlotPlayback::setPositionOffset(double newStartMarker, uint64_t timeNs) {
  // d is the old start marker minus the new one. Example: marker 2 → 3 gives d = −1, so the
  // position moves forward by 1.
  double d = start_marker_.load() - newStartMarker;
  double time = static_cast<double>(nowIfZero(timeNs));
  std::lock_guard lock(anchorMutex_);
  anchor_.position -= d;
  anchor_.positionTime = time;
  anchor_.refPositionTime = time;
  // Report and anchor become the same pair, so the next frame sees no drift.
  anchor_.refPosition = anchor_.position;
  return d == 0.0;
}

void ClipSlotPlayback::anchorAtPreload(const Video& video, uint64_t timeNs) {
  double preload = video.preloadValue();
  if (preload == -1.0) return;  // no preload position: the clock keeps its old anchor
  // A warped clip's preload value is in beats; an unwarped one's in ms, and the clock counts seconds.
  setPosition(warping_.load() ? preload : preload / 1000.0, timeNs, true);
}

void ClipSlotPlayback::setPlaying(bool playing, uint64_t timeNs, const std::shared_ptr<Video>& video,
                                  bool resetSame) {
  // A stop only clears the flag; the video and the anchor stay for a later restart.
  if (!playing) {
    playing_ = false;
    return;
  }
  std::shared_ptr<Video> current = this->video();
  // A null video never counts as the same clip, so it always takes the replacing branch below.
  if (video && video == current) {
    // The same clip again: only a reset re-anchors; otherwise the clock keeps running.
    if (resetSame) anchorAtPreload(*video, timeNs);
  } else {
    {
      std::lock_guard lock(videoMutex_);
      video_ = video;
    }
    uint64_t start = nowIfZero(timeNs);
    if (warping_.load()) {
      // Reloads the markers for the new video and sends the warning reply. In the unwarped branch,
      // no reply is sent here.
      setWarping(true);
      if (!video) {
        LogFormat("starting but video is nil");
      } else {
        anchorAtPreload(*video, start);
      }
    } else if (video) {
      anchorAtPreload(*video, start);
    }
  }
  // Set even when no video was given.
  playing_ = true;
}

void ClipSlotPlayback::setVideo(const std::shared_ptr<Video>& video) {
  {
    std::lock_guard lock(videoMutex_);
    video_ = video;
  }
  if (!video) return;
  // Unwarped clips need no markers, so the warning is cleared.
  if (!warping_.load()) {
    sendWarning(false);
    return;
  }
  std::string file = video->filename();
  warpMarkers_.file2(file, video->warpmarkers());
  // With two or more markers no reply is sent at all.
  if (warpMarkers_.markercount() >= 2) return;
  if (!isImageFile(file)) sendWarning(true);
}

void ClipSlotPlayback::setWarping(bool warping) {
  warping_ = warping;
  std::shared_ptr<Video> video = this->video();
  if (!video) return;
  if (!warping) {
    sendWarning(false);
    return;
  }
  std::string file = video->filename();
  warpMarkers_.file2(file, video->warpmarkers());
  // Warped without usable markers: warn, except for a still image, which needs none.
  sendWarning(warpMarkers_.markercount() < 2 && !isImageFile(file));
}

bool ClipSlotPlayback::refreshWarpMarkers(bool force) {
  std::shared_ptr<Video> video = this->video();
  if (!warping_.load() || !video) return false;
  bool changed = warpMarkers_.file2(video->filename(), video->warpmarkers());
  // Fewer than two markers cannot map beats to time. Without force, nothing is redone while the
  // marker source is unchanged.
  if (warpMarkers_.markercount() < 2 || !(force || changed)) return false;

  bool preloadChanged = false;
  // Preload is in beats; beat2time gives seconds, stored on the video in ms.
  double preload = warpMarkers_.beat2time(video->preloadValue()) * 1000.0;
  if (preload != video->preloadPosition()) {
    video->setPreloadPosition(preload);
    preloadChanged = true;
  }
  double loopStart = warpMarkers_.beat2time(loop_start_.load()) * 1000.0;
  // The result is true if either the preload or the loop start moved.
  if (loopStart == video->loopStart()) return preloadChanged;
  video->setLoopStart(loopStart);
  return true;
}

double ClipSlotPlayback::updateforTime(uint64_t timeNs) {
  double t = static_cast<double>(nowIfZero(timeNs));
  Anchor a;
  {
    std::lock_guard lock(anchorMutex_);
    // The anchor is copied whole and the lock released at once, so the rest of the frame runs
    // unlocked.
    a = anchor_;
  }
  // dRef is the seconds since the anchor; dPos is the seconds since Live's last report.
  double dRef = (t - a.refPositionTime) / kNsPerSecond;
  double dPos = (t - a.positionTime) / kNsPerSecond;
  bool looping = looping_.load();

  double fromAnchor, fromReport;  // seconds of the file
  if (warping_.load()) {
    // Example: tempo 120 gives 2 beats/s, so 0.5 s after an anchor at beat 4 the clip is at beat
    // 5.
    double beatsPerSecond = tempo_.load() / 60.0;
    double bRef = beatsPerSecond * dRef + a.refPosition;
    double bPos = beatsPerSecond * dPos + a.position;
    double loopStart = loop_start_.load();
    double loopEnd = loop_end_.load();
    // Wrapping happens only while the loop end still lies ahead of the last reported position.
    if (looping && loopEnd > a.position) {
      bRef = wrapIntoLoop(bRef, loopStart, loopEnd);
      bPos = wrapIntoLoop(bPos, loopStart, loopEnd);
    }
    fromAnchor = warpMarkers_.beat2time(bRef);
    fromReport = warpMarkers_.beat2time(bPos);
  } else {
    // Unwarped positions are already seconds, advanced by real time.
    fromAnchor = a.refPosition + dRef;
    fromReport = a.position + dPos;
  }
  double A = fromAnchor * 1000.0;
  double B = fromReport * 1000.0;
  // B only checks drift; the value returned is always the anchored A.
  if (std::fabs(A - B) <= kDriftToleranceMs) return A;

  if (looping) {
    // Reports one loop length apart are the same place in the clip.
    double loopMs = (warpMarkers_.beat2time(loop_end_.load()) - warpMarkers_.beat2time(loop_start_.load())) * 1000.0;
    // B is shifted by one loop length towards A. Example: loop 2000 ms, A = 100, B = 2050 gives
    // 2100 − 2050 = 50, within tolerance.
    double apart = A > B ? A - (B + loopMs) : (A + loopMs) - B;
    if (std::fabs(apart) <= kDriftToleranceMs) return A;
  }

  // Too far apart: follow Live's latest report from the next frame on.
  {
    std::lock_guard lock(anchorMutex_);
    // This frame still returns A; the next call extrapolates from the report.
    anchor_.refPosition = anchor_.position;
    anchor_.refPositionTime = anchor_.positionTime;
  }
  return A;
}

bool ClipSlotPlayback::isImageFile(const std::string& path) {
  for (std::string_view suffix : {".png", ".jpg", ".PNG", ".JPG"}) {
    if (path.ends_with(suffix)) return true;
  }
  return false;
}

void ClipSlotPlayback::sendWarning(bool warning) {
  // A clock without a parent sends no replies.
  if (parent_ == nullptr) return;
  parent_->sendMessageToPipe(reply::sourceWarpMarkerWarning(parent_->deviceNumber(), warning));
}

std::shared_ptr<Video> ClipSlotPlayback::video() const {
  std::lock_guard lock(videoMutex_);
  // The result is null once the video has been released elsewhere.
  return video_.lock();
}

double ClipSlotPlayback::position() const {
  std::lock_guard lock(anchorMutex_);
  return anchor_.position;
}

void ClipSlotPlayback::setPosition(double value) {
  // Only the position changes; its report time and the anchor stay.
  std::lock_guard lock(anchorMutex_);
  anchor_.position = value;
}

double ClipSlotPlayback::positionTime() const {
  std::lock_guard lock(anchorMutex_);
  return anchor_.positionTime;
}

double ClipSlotPlayback::refPosition() const {
  std::lock_guard lock(anchorMutex_);
  return anchor_.refPosition;
}

double ClipSlotPlayback::refPositionTime() const {
  std::lock_guard lock(anchorMutex_);
  return anchor_.refPositionTime;
}

}  // namespace tolvane
