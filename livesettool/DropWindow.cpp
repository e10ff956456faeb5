/*
 * Runs the drop window: an SDL window drawn with ImGui whose main loop sleeps until events arrive.
 * It feeds drop events through a DropCollector and hands a completed drop's files to the DropView
 * after the queued events are handled. The panel shows the pass choice, the view's status line,
 * log lines gathered by LogPanel through a log sink, and the upgrade table's size. While a drop
 * runs, the view's status listener redraws the window; the listener is cleared when the window is
 * destroyed.
 */
#include "livesettool/DropWindow.h"

#include <SDL.h>
#include <imgui.h>

#include <deque>
#include <mutex>
#include <string>

#include "engine/platform/Log.h"
#include "livesettool/DropCollector.h"
#include "shared/imguiwindow/ImGuiWindow.h"
#include "tolvane_generated/Version.h"

namespace tolvane::livesettool {
namespace {

constexpr int kWindowWidth = 560;
constexpr int kWindowHeight = 380;
constexpr size_t kMaxShownLogLines = 200;
// Longest sleep between frames with no events, so the panel is still redrawn four times a second.
constexpr Uint32 kIdleWaitMs = 250;
constexpr const char* kAboutPopup = "About tLiveSetTool";

// The session's log lines, newest last, for the messages panel. The log may call its sinks
// from any thread, hence the lock.
class LogPanel {
 public:
  LogPanel() {
    // The sink captures this, so the destructor removes it before the panel goes away; copying is
    // deleted for the same reason.
    sinkId_ = log::addSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      // Keeps at most kMaxShownLogLines lines by discarding the oldest.
      if (lines_.size() > kMaxShownLogLines) lines_.pop_front();
      scrollToEnd_ = true;
    });
  }
  ~LogPanel() { log::removeSink(sinkId_); }
  LogPanel(const LogPanel&) = delete;
  LogPanel& operator=(const LogPanel&) = delete;

  void draw() {
    std::lock_guard lock(mutex_);
    for (const std::string& line : lines_) {
      // Lines starting with ERROR get a red tint; push and pop are paired so the colour does not
      // reach the next line.
      bool error = line.starts_with("ERROR");
      if (error) ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 0.45f, 0.4f, 1.0f));
      ImGui::TextUnformatted(line.c_str());
      if (error) ImGui::PopStyleColor();
    }
    // Scrolls to the bottom only after new lines arrive, so a user who scrolled up is not pulled
    // back every frame.
    if (scrollToEnd_) ImGui::SetScrollHereY(1.0f);
    scrollToEnd_ = false;
  }

 private:
  int sinkId_ = 0;
  std::mutex mutex_;
  std::deque<std::string> lines_;
  bool scrollToEnd_ = false;
};

class Window {
 public:
  explicit Window(DropView& view) : view_(view) {}

  bool open() {
    if (!gui_.open("tLiveSetTool", kWindowWidth, kWindowHeight, SDL_WINDOW_RESIZABLE)) return false;
    // Drop begin, file and complete events are enabled so all three reach handleEvent.
    SDL_EventState(SDL_DROPBEGIN, SDL_ENABLE);
    SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
    SDL_EventState(SDL_DROPCOMPLETE, SDL_ENABLE);

    // A long drop keeps the main thread busy; redraw on every status change so the user sees
    // which file is being handled.
    view_.setStatusListener([this](const std::string&) {
      // Pumping keeps the window responsive during a long drop; the gathered events stay queued
      // until run handles them.
      SDL_PumpEvents();
      drawFrame();
    });
    return true;
  }

  // Clears the listener because it captures this; otherwise a DropView that outlives the window
  // would call into it.
  ~Window() { view_.setStatusListener(nullptr); }

  void run() {
    while (!quit_) {
      SDL_Event event;
      // Sleep until something happens; the panel has nothing to animate.
      if (SDL_WaitEventTimeout(&event, kIdleWaitMs)) {
        // After the first event, every queued event is drained before a pending drop is run.
        handleEvent(event);
        while (SDL_PollEvent(&event)) handleEvent(event);
      }
      // The drop runs here, not inside handleEvent; the list is moved out and reset first so each
      // drop is handled once.
      if (pendingDrop_) {
        auto files = std::move(*pendingDrop_);
        pendingDrop_.reset();
        view_.parseFiles(files);
      }
      drawFrame();
    }
  }

 private:
  void handleEvent(const SDL_Event& event) {
    gui_.processEvent(event);
    switch (event.type) {
      case SDL_QUIT: quit_ = true; break;
      case SDL_WINDOWEVENT:
        if (event.window.event == SDL_WINDOWEVENT_CLOSE) quit_ = true;
        break;
      case SDL_DROPBEGIN: drops_.begin(); break;
      case SDL_DROPFILE:
        // SDL allocates the dropped name and the receiver frees it with SDL_free; the collector
        // copies it into a path first.
        if (event.drop.file) {
          drops_.addFile(event.drop.file);
          SDL_free(event.drop.file);
        }
        break;
      case SDL_DROPCOMPLETE:
        // A complete with no files leaves any pending drop untouched.
        if (auto files = drops_.complete()) pendingDrop_ = std::move(files);
        break;
      default: break;
    }
  }

  void drawFrame() { gui_.drawFrame([this] { drawPanel(); }); }

  void drawPanel() {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    ImGui::Begin("tLiveSetTool", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);

    ImGui::TextWrapped("Drop Live files onto this window. Copies are written beside them; the "
                       "dropped files are never changed.");
    ImGui::Spacing();
    // Both radio buttons share one int: kDecollectTag means decollect and 0 means upgrade. A click
    // writes it, and radioButtonAction maps it back to the mode.
    int tag = view_.mode() ? DropView::kDecollectTag : 0;
    if (ImGui::RadioButton("Decollect sets (.als) to use the suite's installed devices", &tag,
                           DropView::kDecollectTag))
      view_.radioButtonAction(tag);
    if (ImGui::RadioButton("Upgrade sets, groups and presets (.als, .adg, .adv)", &tag, 0))
      view_.radioButtonAction(tag);
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::TextWrapped("%s", view_.infoText2().empty() ? "Waiting for files." : view_.infoText2().c_str());
    ImGui::Separator();

    // The child's negative height leaves one framed row at the bottom for the About button and
    // table count.
    float footer = ImGui::GetFrameHeightWithSpacing();
    ImGui::BeginChild("messages", ImVec2(0, -footer), true, ImGuiWindowFlags_HorizontalScrollbar);
    logPanel_.draw();
    ImGui::EndChild();

    if (ImGui::Button("About")) ImGui::OpenPopup(kAboutPopup);
    ImGui::SameLine();
    ImGui::TextDisabled("%zu devices in the upgrade table%s", view_.kivDevices().size(),
                        view_.tableLoaded() ? "" : " (table missing)");
    if (ImGui::BeginPopupModal(kAboutPopup, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
      ImGui::Text("tLiveSetTool %s", generated::kVersion);
      ImGui::TextUnformatted("Tolvane's Live-set tool: upgrades and decollects Live sets,\n"
                             "groups and presets that use the suite's devices.");
      if (ImGui::Button("OK")) ImGui::CloseCurrentPopup();
      ImGui::EndPopup();
    }
    ImGui::End();
  }

  DropView& view_;
  LogPanel logPanel_;
  DropCollector drops_;
  std::optional<std::vector<std::filesystem::path>> pendingDrop_;
  ImGuiWindow gui_;
  bool quit_ = false;
};

}  // namespace

int runDropWindow(DropView& view) {
  Window window(view);
  // Returns 1 when the window cannot be opened, 0 after the user closes it.
  if (!window.open()) return 1;
  window.run();
  return 0;
}

}  // namespace tolvane::livesettool
