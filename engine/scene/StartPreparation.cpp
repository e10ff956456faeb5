/*
 * Each call takes at most one start-preparation step. That step is either the off-screen first
 * draw an earlier step left pending, or one start-frame upload for the first scene source that has
 * a start frame waiting and no active plane showing it. current_ carries one source across steps,
 * summing its upload time and holding the draw it waits for. drawn_ remembers each codec, texture
 * size and render size already drawn, so each kind costs one draw until the list is cleared.
 */
#include "engine/scene/StartPreparation.h"

#include <algorithm>
#include <utility>

#include <epoxy/gl.h>

#include "engine/platform/Clock.h"
#include "engine/playback/StartTrace.h"

namespace tolvane {
namespace {

bool shownByActivePlane(SceneData& data, const std::shared_ptr<TextureSource>& source) {
  const auto& active = data.activeObjects();
  return std::any_of(active.begin(), active.end(), [&](const auto& plane) { return plane && plane->texture() == source; });
}

double msSince(uint64_t startNs) { return static_cast<double>(clock::nowNs() - startNs) / 1e6; }

}  // namespace

bool StartPreparation::kindDrawn(const Kind& kind) const {
  return std::find(drawn_.begin(), drawn_.end(), kind) != drawn_.end();
}

bool StartPreparation::drawPending(SceneData& data, SceneGL& compositor, Camera& camera) {
  // std::exchange clears current_ first, so the pending draw is tried only once whatever happens
  // below, and the next step starts afresh.
  const Current taken = std::exchange(current_, Current{});
  const auto source = taken.source.lock();
  if (!source) return false;
  // Shown meanwhile (its frame paid the first draw), or another source of its kind was drawn.
  if (!source->isReadyToDraw() || shownByActivePlane(data, source) || kindDrawn(taken.kind)) {
    starttrace::notePrepared(source->description(), taken.uploadsMs, -1.0);
    return false;
  }
  // At kMaxKinds (64) the whole list is dropped before adding, so the 65th kind starts a new list
  // of one.
  if (drawn_.size() >= kMaxKinds) drawn_.clear();
  drawn_.push_back(taken.kind);
  const uint64_t start = clock::nowNs();
  compositor.prepareFirstDraw(source, taken.time, camera, taken.kind.renderSize);
  // glFlush submits the draw's commands now rather than with the next frame's.
  glFlush();
  ++firstDraws_;
  // notePrepared gets the measured draw time here, and -1.0 wherever no draw was made.
  starttrace::notePrepared(source->description(), taken.uploadsMs, msSince(start));
  return true;
}

bool StartPreparation::runStep(SceneData& data, SceneGL& compositor, Camera& camera, SizeD renderSize) {
  // A pending draw that was skipped returns false, so the same call goes on to look for an upload.
  if (current_.drawPending && drawPending(data, compositor, camera)) return true;
  for (const auto& source : data.TextureSources()) {
    if (!source) continue;
    const auto start = source->startFrameToPrepare();
    if (!start || shownByActivePlane(data, source)) continue;
    // A different source starts a fresh Current, dropping the upload time summed for the previous
    // one.
    if (current_.source.lock() != source) {
      current_ = Current{};
      current_.source = source;
    }
    const uint64_t uploadStart = clock::nowNs();
    const bool uploaded = source->prepareStartFrame(*start);
    glFlush();
    current_.uploadsMs += msSince(uploadStart);
    // When a start frame still waits after this upload, the step ends here. The next call uploads
    // again for the same source, adding to uploadsMs.
    if (source->startFrameToPrepare()) return true;  // the other slot next
    // This start position is prepared: a new kind of picture is drawn at the next step.
    const Kind kind{source->codecSubType(), source->textureSize(), renderSize};
    // Example: a source whose codec, 1920x1080 texture and 1280x720 render size form a new kind
    // gets its draw at the next step. A later source with the same three values only records its
    // uploads.
    if (uploaded && source->isReadyToDraw() && !kindDrawn(kind)) {
      current_.drawPending = true;
      current_.time = start->time;
      current_.kind = kind;
    } else {
      starttrace::notePrepared(source->description(), current_.uploadsMs, -1.0);
      current_ = Current{};
    }
    return true;
  }
  return false;
}

}  // namespace tolvane
