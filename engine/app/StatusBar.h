#pragma once
// The output window's status bar: a strip of six labels drawn under the picture (Dear ImGui) while
// the bar is shown. Two labels are set by the window's controller: the GPU's name and the render
// size. The other four are refreshed by the status sampler every kSampleInterval while the bar is
// shown (and once at once when it appears): the process's CPU load and memory, its disk read rate
// and the GPU memory of the texture sources (ResourceTracker).
//
// The window grows by the strip's height when the bar is shown, so the picture keeps its size and
// aspect ratio; the height hook tells the view how much of the window's bottom the strip takes.
//
// Threads: the port's calls come on the main thread. Sampling runs on the serial queue
// "checkQueue", timed by the main loop (engine clock); the new texts reach the labels on the main
// loop. draw() runs on the display thread with the window context current; it copies the labels
// under the one lock. While the bar is hidden nothing is sampled and draw() draws nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/app/OutputPorts.h"
#include "engine/app/ResourceTracker.h"
#include "engine/app/StatusSampler.h"
#include "engine/platform/MainLoop.h"
#include "engine/platform/OutputWindow.h"
#include "engine/platform/SerialQueue.h"

struct ImGuiContext;

namespace tolvane {

// The six texts, in the strip's order.
struct StatusLabels {
  std::string status;      // the GPU's name
  std::string resolution;  // the render size
  std::string gpuMem = kNotAvailable;
  std::string cpu;
  std::string memory;
  std::string disk;
  friend bool operator==(const StatusLabels&, const StatusLabels&) = default;
};

class StatusBar : public StatusBarPort {
 public:
  static constexpr double kHeightPoints = 22.0;
  static constexpr std::chrono::seconds kSampleInterval{5};
  // The strip's background, 0-255 RGB.
  static constexpr uint8_t kBackground[3] = {40, 40, 46};

  using Reader = std::function<ProcessReadings()>;

  // reader: the process's readings (the real /proc files by default). Main thread.
  StatusBar(MainLoop& mainLoop, std::shared_ptr<ResourceTracker> tracker, Reader reader = {});
  ~StatusBar() override;
  StatusBar(const StatusBar&) = delete;
  StatusBar& operator=(const StatusBar&) = delete;

  // Called with the strip's height in points (0 when hidden) whenever it changes. Main thread.
  void setHeightHook(std::function<void(double heightPoints)> hook) { heightHook_ = std::move(hook); }

  // StatusBarPort (main thread).
  void setStatusBarShown(bool shown) override;
  void setStatusText(const std::string& text) override;
  void setResolutionText(const std::string& text) override;

  // The window's content in points and its drawable in pixels, as they are now. Main thread, at
  // start and after the window's events.
  void setWindowSize(IntSize windowPoints, IntSize drawablePixels);
  // Display thread, window context current: the strip along the bottom of the draw framebuffer
  // bound now, its height kHeightPoints × the backing scale; nothing while hidden. The strip is
  // drawn (Dear ImGui) into a texture of its own only when a text or the size changed; each frame
  // copies it (one small blit).
  void draw();
  // The strip's texture and framebuffer (made by draw() in the window context) are deleted; with
  // the window context current, after the last draw(). Without it they go with the window context.
  void releaseGL();

  // Any thread.
  bool isShown() const;
  StatusLabels labels() const;
  uint64_t samplesTaken() const;
  uint64_t stripsDrawn() const;
  // How often the strip's texts were drawn anew.
  uint64_t stripRenders() const;
  // Waits until the sampling queued so far has run (tests).
  bool drainSampling();

 private:
  struct Shared;
  void sampleNowAndLater();

  MainLoop& mainLoop_;
  std::shared_ptr<ResourceTracker> tracker_;
  Reader reader_;
  std::function<void(double)> heightHook_;
  std::shared_ptr<Shared> shared_;
  MainLoop::TimerId timer_ = 0;
  bool shown_ = false;  // main thread

  // Display thread.
  bool renderStrip(const StatusLabels& labels, int widthPoints, IntSize pixels);
  ImGuiContext* imgui_ = nullptr;
  bool rendererReady_ = false;
  uint32_t texture_ = 0;  // GL names in the window context
  uint32_t fbo_ = 0;
  IntSize stripSize_;
  uint64_t renderedVersion_ = 0;

  // checkQueue only; the queue goes first on destruction, so nothing runs against the rest.
  StatusSampler sampler_;
  std::unique_ptr<SerialQueue> checkQueue_;
};

}  // namespace tolvane
