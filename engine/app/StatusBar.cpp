/*
 * Keeps the status bar's texts in one mutex-guarded block shared across threads and draws them as
 * a strip along the bottom of each frame. On the main thread, showing the bar starts a main-loop
 * timer that re-arms itself. Each tick queues a sample on the serial check queue, and the sample's
 * texts are posted back to the main loop and merged into the labels. A version number moves
 * whenever a text changes. On the display thread, draw() renders the strip into its own texture
 * through a private ImGui context only when the version or the pixel size changed, then blits it
 * into the bound framebuffer.
 */
#include "engine/app/StatusBar.h"

#include <backends/imgui_impl_opengl2.h>
#include <imgui.h>

#include <epoxy/gl.h>

#include <atomic>
#include <cmath>

#include "engine/app/ImGuiLock.h"
#include "engine/platform/Log.h"

namespace tolvane {

// Shared by the main thread, the check queue and the display thread. The counters are atomic;
// everything else is read and written under the mutex. The version starts at 1 and
// renderedVersion_ at 0, so the first draw always renders.
struct StatusBar::Shared {
  mutable std::mutex mutex;
  StatusLabels labels;
  bool shown = false;
  std::atomic<uint64_t> samples{0};
  std::atomic<uint64_t> strips{0};
  std::atomic<uint64_t> renders{0};
  uint64_t version = 1;  // moves on whenever a text changes
  IntSize windowPoints{1, 1};
  IntSize drawablePixels{1, 1};
};

namespace {
// Samples come every five seconds and take well under a millisecond: a full queue means it is
// stuck, and a sample that finds it full is skipped with a log line.
constexpr size_t kCheckQueueCapacity = 4;
}  // namespace

// An empty reader is replaced by one that calls readProcessReadings.
StatusBar::StatusBar(MainLoop& mainLoop, std::shared_ptr<ResourceTracker> tracker, Reader reader)
    : mainLoop_(mainLoop),
      tracker_(std::move(tracker)),
      reader_(reader ? std::move(reader) : Reader([] { return readProcessReadings(); })),
      shared_(std::make_shared<Shared>()),
      checkQueue_(std::make_unique<SerialQueue>("checkQueue", kCheckQueueCapacity)) {}

StatusBar::~StatusBar() {
  if (timer_ != 0) mainLoop_.cancelTimer(timer_);
  // The queue is destroyed before anything else, so no sampling job outlives the members it uses.
  checkQueue_.reset();
  if (imgui_ != nullptr) {
    std::lock_guard imguiLock(imguiMutex());
    // The font texture belongs to the window context, which goes with the window.
    ImGui::SetCurrentContext(imgui_);
    // The renderer backend's data is detached instead of calling its shutdown, which would make GL
    // calls outside the window context.
    if (rendererReady_) ImGui::GetIO().BackendRendererUserData = nullptr;
    ImGui::DestroyContext(imgui_);
  }
}

void StatusBar::setStatusBarShown(bool shown) {
  // Repeating the same value does nothing, so the hook fires and the timer starts only on a real
  // change.
  if (shown == shown_) return;
  shown_ = shown;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->shown = shown;
  }
  // The view learns the strip's height before the first sample is queued.
  if (heightHook_) heightHook_(shown ? kHeightPoints : 0.0);
  if (shown) {
    sampleNowAndLater();
  } else if (timer_ != 0) {
    mainLoop_.cancelTimer(timer_);
    // A timer value of 0 means none is armed. A job already queued sees shown false and returns
    // without sampling.
    timer_ = 0;
  }
}

void StatusBar::sampleNowAndLater() {
  // The next tick is armed before queuing, so the five-second cadence holds even when this sample
  // is skipped because the queue is full.
  timer_ = mainLoop_.after(kSampleInterval, [this] { sampleNowAndLater(); });
  // Both the job and its main-loop post reach Shared through a weak pointer, so either does
  // nothing once the bar is gone.
  const bool queued = checkQueue_->async([this, weak = std::weak_ptr<Shared>(shared_)] {
    auto shared = weak.lock();
    if (!shared) return;
    {
      std::lock_guard lock(shared->mutex);
      if (!shared->shown) return;  // hidden since: nothing is sampled
    }
    const StatusSample sample =
        sampler_.sample(reader_(), tracker_ ? tracker_->externalLoadRAM() : 0, tracker_ ? tracker_->gpuAllocs() : 0);
    ++shared->samples;
    mainLoop_.post([weak, sample] {
      auto shared = weak.lock();
      if (!shared) return;
      std::lock_guard lock(shared->mutex);
      // The whole labels are compared before and after, so the version moves only on a real
      // change. The memory text is kept when a sample has none.
      const StatusLabels before = shared->labels;
      shared->labels.gpuMem = sample.texmem;
      shared->labels.cpu = sample.cpu;
      shared->labels.disk = sample.disk;
      if (sample.memory) shared->labels.memory = *sample.memory;
      if (shared->labels != before) ++shared->version;
    });
  });
  if (!queued) logLine("status bar: a sample is still waiting; this one is skipped");
}

void StatusBar::setStatusText(const std::string& text) {
  std::lock_guard lock(shared_->mutex);
  // The text is compared before it is assigned, so setting the same text leaves the version, and
  // with it the cached strip, unchanged.
  if (shared_->labels.status != text) ++shared_->version;
  shared_->labels.status = text;
}

void StatusBar::setResolutionText(const std::string& text) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->labels.resolution != text) ++shared_->version;
  shared_->labels.resolution = text;
}

bool StatusBar::isShown() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->shown;
}

StatusLabels StatusBar::labels() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->labels;
}

uint64_t StatusBar::samplesTaken() const { return shared_->samples.load(); }

uint64_t StatusBar::stripsDrawn() const { return shared_->strips.load(); }

uint64_t StatusBar::stripRenders() const { return shared_->renders.load(); }

bool StatusBar::drainSampling() { return checkQueue_->drain(); }

void StatusBar::setWindowSize(IntSize windowPoints, IntSize drawablePixels) {
  std::lock_guard lock(shared_->mutex);
  shared_->windowPoints = windowPoints;
  shared_->drawablePixels = drawablePixels;
}

void StatusBar::draw() {
  StatusLabels labels;
  IntSize windowPoints;
  IntSize drawablePixels;
  uint64_t version = 0;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->shown) return;  // nothing under the picture
    labels = shared_->labels;
    windowPoints = shared_->windowPoints;
    drawablePixels = shared_->drawablePixels;
    version = shared_->version;
  }
  // Zero sizes would divide by zero or give an empty strip. The strip's height is derived from the
  // width ratio alone.
  if (windowPoints.width <= 0 || windowPoints.height <= 0 || drawablePixels.width <= 0) return;
  // For example, a 2560-pixel drawable over a 1280-point window gives scale 2, so the strip is
  // lround(22×2)=44 pixels high.
  const double scale = static_cast<double>(drawablePixels.width) / static_cast<double>(windowPoints.width);
  const IntSize stripPixels{drawablePixels.width, static_cast<int>(std::lround(kHeightPoints * scale))};
  GLint drawTarget = 0;
  GLint readTarget = 0;
  // Both bindings are saved because renderStrip binds its own framebuffer; they are restored
  // whether or not it succeeds.
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawTarget);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readTarget);
  if (stripPixels != stripSize_ || version != renderedVersion_ || texture_ == 0) {
    const bool rendered = renderStrip(labels, windowPoints.width, stripPixels);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(drawTarget));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(readTarget));
    // On failure nothing is drawn, and renderedVersion_ stays old, so the next frame tries again.
    if (!rendered) return;
    renderedVersion_ = version;
    ++shared_->renders;
  }
  // Each frame only copies the finished strip along the bottom of the target.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo_);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(drawTarget));
  // The blit starts at the origin, which in GL is bottom-left, so the strip lands along the bottom
  // of the target.
  glBlitFramebuffer(0, 0, stripSize_.width, stripSize_.height, 0, 0, stripSize_.width, stripSize_.height,
                    GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(readTarget));
  ++shared_->strips;
}

bool StatusBar::renderStrip(const StatusLabels& labels, int widthPoints, IntSize pixels) {
  if (pixels.width <= 0 || pixels.height <= 0) return false;
  // The GL names are made lazily in the context current during draw, the window context, and are
  // reused afterwards.
  if (texture_ == 0) glGenTextures(1, &texture_);
  if (fbo_ == 0) glGenFramebuffers(1, &fbo_);
  // Storage is reallocated only when the size changes. If the framebuffer is incomplete,
  // stripSize_ keeps its old value, so the next draw retries.
  if (pixels != stripSize_) {
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, pixels.width, pixels.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
      logLine("status bar: the strip's target cannot be drawn into");
      return false;
    }
    stripSize_ = pixels;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  // The shared ImGui lock is held while switching contexts, and the previous context is restored
  // on every path.
  std::lock_guard imguiLock(imguiMutex());
  ImGuiContext* previous = ImGui::GetCurrentContext();
  if (imgui_ == nullptr) {
    imgui_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(imgui_);
    ImGui::GetIO().IniFilename = nullptr;  // no imgui.ini next to the program
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowRounding = 0.0f;
    style.WindowBorderSize = 0.0f;
    style.WindowPadding = ImVec2(8.0f, 4.0f);
    style.Colors[ImGuiCol_WindowBg] =
        ImVec4(kBackground[0] / 255.0f, kBackground[1] / 255.0f, kBackground[2] / 255.0f, 1.0f);
  }
  ImGui::SetCurrentContext(imgui_);
  // Initialisation is retried on each render until it succeeds.
  if (!rendererReady_) rendererReady_ = ImGui_ImplOpenGL2_Init();
  if (!rendererReady_) {
    ImGui::SetCurrentContext(previous);
    return false;
  }
  const float width = static_cast<float>(widthPoints);
  const float height = static_cast<float>(kHeightPoints);
  // ImGui lays out in points; the framebuffer scale maps them to the texture's pixels, separately
  // for width and height.
  const float scale = static_cast<float>(pixels.width) / width;
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(width, height);
  io.DisplayFramebufferScale = ImVec2(scale, static_cast<float>(pixels.height) / height);
  // NewFrame needs a positive time step; the strip's layout does not depend on its value.
  io.DeltaTime = 1.0f / 60.0f;
  io.MousePos = ImVec2(-1.0f, -1.0f);  // the strip takes no input
  ImGui_ImplOpenGL2_NewFrame();
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
  ImGui::SetNextWindowSize(ImVec2(width, height));
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs |
                                      ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                      ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
  if (ImGui::Begin("status bar", nullptr, kFlags)) {
    // Empty labels are skipped, and the shown ones are separated by 16-point gaps, so no gap
    // appears at the start or between skipped texts.
    bool first = true;
    for (const std::string* text : {&labels.status, &labels.resolution, &labels.gpuMem, &labels.cpu, &labels.memory,
                                    &labels.disk}) {
      if (text->empty()) continue;
      if (!first) ImGui::SameLine(0.0f, 16.0f);
      ImGui::TextUnformatted(text->c_str());
      first = false;
    }
  }
  // End is called whatever Begin returned, as ImGui requires.
  ImGui::End();
  ImGui::Render();
  ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
  ImGui::SetCurrentContext(previous);
  return true;
}

void StatusBar::releaseGL() {
  if (fbo_ != 0) glDeleteFramebuffers(1, &fbo_);
  if (texture_ != 0) glDeleteTextures(1, &texture_);
  fbo_ = 0;
  texture_ = 0;
  // Resetting the size and zeroing the names make the next draw create, allocate and render the
  // strip anew.
  stripSize_ = IntSize{};
}

}  // namespace tolvane
