#include "engine/app/StatusBar.h"

#include <backends/imgui_impl_opengl2.h>
#include <imgui.h>

#include <atomic>

#include "engine/app/ImGuiLock.h"
#include "engine/platform/Log.h"

namespace tolvane {

struct StatusBar::Shared {
  mutable std::mutex mutex;
  StatusLabels labels;
  bool shown = false;
  std::atomic<uint64_t> samples{0};
  std::atomic<uint64_t> strips{0};
  IntSize windowPoints{1, 1};
  IntSize drawablePixels{1, 1};
};

namespace {
// One sample waits at most: a queue full of them means the queue is stuck, and a later sample
// says the same.
constexpr size_t kCheckQueueCapacity = 4;
}  // namespace

StatusBar::StatusBar(MainLoop& mainLoop, std::shared_ptr<ResourceTracker> tracker, Reader reader)
    : mainLoop_(mainLoop),
      tracker_(std::move(tracker)),
      reader_(reader ? std::move(reader) : Reader([] { return readProcessReadings(); })),
      shared_(std::make_shared<Shared>()),
      checkQueue_(std::make_unique<SerialQueue>("checkQueue", kCheckQueueCapacity)) {}

StatusBar::~StatusBar() {
  if (timer_ != 0) mainLoop_.cancelTimer(timer_);
  checkQueue_.reset();
  if (imgui_ != nullptr) {
    std::lock_guard imguiLock(imguiMutex());
    // The font texture belongs to the window context, which goes with the window.
    ImGui::SetCurrentContext(imgui_);
    if (rendererReady_) ImGui::GetIO().BackendRendererUserData = nullptr;
    ImGui::DestroyContext(imgui_);
  }
}

void StatusBar::setStatusBarShown(bool shown) {
  if (shown == shown_) return;
  shown_ = shown;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->shown = shown;
  }
  if (heightHook_) heightHook_(shown ? kHeightPoints : 0.0);
  if (shown) {
    sampleNowAndLater();
  } else if (timer_ != 0) {
    mainLoop_.cancelTimer(timer_);
    timer_ = 0;
  }
}

void StatusBar::sampleNowAndLater() {
  timer_ = mainLoop_.after(kSampleInterval, [this] { sampleNowAndLater(); });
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
      shared->labels.gpuMem = sample.texmem;
      shared->labels.cpu = sample.cpu;
      shared->labels.disk = sample.disk;
      if (sample.memory) shared->labels.memory = *sample.memory;
    });
  });
  if (!queued) logLine("status bar: a sample is still waiting; this one is skipped");
}

void StatusBar::setStatusText(const std::string& text) {
  std::lock_guard lock(shared_->mutex);
  shared_->labels.status = text;
}

void StatusBar::setResolutionText(const std::string& text) {
  std::lock_guard lock(shared_->mutex);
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
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->shown) return;  // nothing under the picture
    labels = shared_->labels;
    windowPoints = shared_->windowPoints;
    drawablePixels = shared_->drawablePixels;
  }
  if (windowPoints.width <= 0 || windowPoints.height <= 0) return;
  std::lock_guard imguiLock(imguiMutex());
  if (imgui_ == nullptr) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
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
    ImGui::SetCurrentContext(previous);
  }
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(imgui_);
  if (!rendererReady_) rendererReady_ = ImGui_ImplOpenGL2_Init();
  if (!rendererReady_) {
    ImGui::SetCurrentContext(previous);
    return;
  }
  const float width = static_cast<float>(windowPoints.width);
  const float height = static_cast<float>(windowPoints.height);
  const float scale = static_cast<float>(drawablePixels.width) / width;
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(width, height);
  io.DisplayFramebufferScale = ImVec2(scale, scale);
  io.DeltaTime = 1.0f / 60.0f;
  io.MousePos = ImVec2(-1.0f, -1.0f);  // the strip takes no input
  ImGui_ImplOpenGL2_NewFrame();
  ImGui::NewFrame();
  const float barHeight = static_cast<float>(kHeightPoints);
  ImGui::SetNextWindowPos(ImVec2(0.0f, height - barHeight));
  ImGui::SetNextWindowSize(ImVec2(width, barHeight));
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs |
                                      ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                      ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
  if (ImGui::Begin("status bar", nullptr, kFlags)) {
    bool first = true;
    for (const std::string* text : {&labels.status, &labels.resolution, &labels.gpuMem, &labels.cpu, &labels.memory,
                                    &labels.disk}) {
      if (text->empty()) continue;
      if (!first) ImGui::SameLine(0.0f, 16.0f);
      ImGui::TextUnformatted(text->c_str());
      first = false;
    }
  }
  ImGui::End();
  ImGui::Render();
  ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
  ImGui::SetCurrentContext(previous);
  ++shared_->strips;
}

}  // namespace tolvane
