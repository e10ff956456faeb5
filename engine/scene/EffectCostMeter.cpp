/*
 * Measures what each effect of a chain costs per frame, behind the EffectCostMeter interface. The
 * wall-clock meter times each effect between beginEffect and endEffect, optionally calling
 * glFinish at frame start and at each effect's end, and keeps the latest frame for takeFrame. The
 * timer-query meter wraps each effect in a GL_TIME_ELAPSED query, queues each frame's queries, and
 * hands back the oldest frame once all its results are in, reusing query names. Calls run
 * beginFrame, beginEffect/endEffect pairs, endFrame, then takeFrame; makeEffectCostMeter chooses
 * the meter for the current renderer.
 */
#include "engine/scene/EffectCostMeter.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "engine/platform/Clock.h"
#include "engine/platform/GLContext.h"

namespace tolvane {

// ---- wall time ----

WallClockCostMeter::WallClockCostMeter(NowFn nowNs, bool finishGL)
    : now_(nowNs ? std::move(nowNs) : NowFn([] { return clock::systemNowNs(); })), finishGL_(finishGL) {}

void WallClockCostMeter::beginFrame() {
  frame_.clear();
  // The picture the first effect reads is finished first, so that effect is charged only with
  // its own passes.
  if (finishGL_) glFinish();
  // Clamped to 1 because a frameStartNs_ of 0 means outside a frame to frameElapsedNs.
  frameStartNs_ = std::max<uint64_t>(now_(), 1);
}

uint64_t WallClockCostMeter::frameElapsedNs() const {
  if (frameStartNs_ == 0) return 0;
  const uint64_t now = now_();
  return now > frameStartNs_ ? now - frameStartNs_ : 0;
}

void WallClockCostMeter::beginEffect(size_t entry) {
  entry_ = entry;
  startNs_ = now_();
}

void WallClockCostMeter::endEffect() {
  if (finishGL_) glFinish();
  const uint64_t end = now_();
  // A clock that did not move forward records 0 instead of wrapping the unsigned difference.
  frame_.push_back(EffectCost{entry_, end > startNs_ ? end - startNs_ : 0});
}

void WallClockCostMeter::endFrame() {
  frameStartNs_ = 0;
  // A frame with no measured effects keeps the previous ready_ frame; otherwise an untaken earlier
  // frame is replaced, so only the newest survives.
  if (frame_.empty()) return;
  ready_ = std::move(frame_);
  frame_.clear();
}

std::optional<std::vector<EffectCost>> WallClockCostMeter::takeFrame() {
  std::optional<std::vector<EffectCost>> out = std::move(ready_);
  // A moved-from optional stays engaged, so the reset is what makes the next call return nullopt.
  ready_.reset();
  return out;
}

// ---- timer queries ----

TimerQueryCostMeter::~TimerQueryCostMeter() {
  if (GLContext::current() == nullptr) return;  // the context went with its queries
  clear();
  if (!spare_.empty()) glDeleteQueries(static_cast<GLsizei>(spare_.size()), spare_.data());
}

GLuint TimerQueryCostMeter::query() {
  if (!spare_.empty()) {
    const GLuint name = spare_.back();
    spare_.pop_back();
    return name;
  }
  GLuint name = 0;
  glGenQueries(1, &name);
  return name;
}

void TimerQueryCostMeter::beginFrame() {
  frame_.clear();
  // With kMaxPendingFrames (4) frames already waiting, this whole frame goes unmeasured instead of
  // allocating more queries.
  measuring_ = waiting_.size() < kMaxPendingFrames;
  frameStartNs_ = std::max<uint64_t>(clock::systemNowNs(), 1);
}

uint64_t TimerQueryCostMeter::frameElapsedNs() const {
  if (frameStartNs_ == 0) return 0;
  const uint64_t now = clock::systemNowNs();
  return now > frameStartNs_ ? now - frameStartNs_ : 0;
}

void TimerQueryCostMeter::beginEffect(size_t entry) {
  if (!measuring_) return;
  const GLuint name = query();
  // glGenQueries left the name at 0, so this effect goes unmeasured and endEffect finds inEffect_
  // false.
  if (name == 0) return;
  glBeginQuery(GL_TIME_ELAPSED, name);
  frame_.push_back(Pending{entry, name});
  inEffect_ = true;
}

void TimerQueryCostMeter::endEffect() {
  if (!inEffect_) return;
  glEndQuery(GL_TIME_ELAPSED);
  inEffect_ = false;
}

void TimerQueryCostMeter::endFrame() {
  frameStartNs_ = 0;
  if (measuring_ && !frame_.empty()) waiting_.push_back(std::move(frame_));
  frame_.clear();
  measuring_ = false;
}

std::optional<std::vector<EffectCost>> TimerQueryCostMeter::takeFrame() {
  if (waiting_.empty()) return std::nullopt;
  std::vector<Pending>& oldest = waiting_.front();
  for (const Pending& p : oldest) {
    GLint available = GL_FALSE;
    glGetQueryObjectiv(p.query, GL_QUERY_RESULT_AVAILABLE, &available);
    // Frames come out strictly oldest first: one pending query holds back this frame and every
    // later one.
    if (available != GL_TRUE) return std::nullopt;
  }
  std::vector<EffectCost> costs;
  costs.reserve(oldest.size());
  for (const Pending& p : oldest) {
    GLuint64 ns = 0;
    glGetQueryObjectui64v(p.query, GL_QUERY_RESULT, &ns);
    costs.push_back(EffectCost{p.entry, static_cast<uint64_t>(ns)});
    // Each name read goes back to spare_ for a later beginEffect.
    spare_.push_back(p.query);
  }
  waiting_.pop_front();
  return costs;
}

void TimerQueryCostMeter::clear() {
  if (inEffect_) endEffect();
  for (auto& frame : waiting_)
    for (const Pending& p : frame) spare_.push_back(p.query);
  for (const Pending& p : frame_) spare_.push_back(p.query);
  waiting_.clear();
  frame_.clear();
}

// ---- choice ----

bool rendererIsSoftware() {
  const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  // With no renderer string the choice falls back to the wall-clock meter.
  if (text == nullptr) return true;
  const std::string_view renderer(text);
  constexpr std::array<std::string_view, 4> kSoftware = {"llvmpipe", "softpipe", "Software Rasterizer", "SWR"};
  for (std::string_view name : kSoftware)
    if (renderer.find(name) != std::string_view::npos) return true;
  return false;
}

std::unique_ptr<EffectCostMeter> makeEffectCostMeter() {
  // libepoxy reports the version as major times 10 plus minor, so 33 means GL 3.3, where timer
  // queries are core.
  const bool timerQueries = epoxy_gl_version() >= 33 || epoxy_has_gl_extension("GL_ARB_timer_query");
  if (timerQueries && !rendererIsSoftware()) return std::make_unique<TimerQueryCostMeter>();
  return std::make_unique<WallClockCostMeter>();
}

}  // namespace tolvane
