#include "livesettool/DropWindow.h"

#include <SDL.h>
#include <SDL_opengl.h>
#include <backends/imgui_impl_opengl2.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include <deque>
#include <mutex>
#include <string>

#include "engine/platform/Log.h"
#include "livesettool/DropCollector.h"

#ifndef TOLVANE_VERSION
#define TOLVANE_VERSION "unknown"
#endif

namespace tolvane::livesettool {
namespace {

constexpr int kWindowWidth = 560;
constexpr int kWindowHeight = 380;
constexpr size_t kMaxShownLogLines = 200;
constexpr Uint32 kIdleWaitMs = 250;
constexpr const char* kAboutPopup = "About tLiveSetTool";

// The session's log lines, newest last, for the messages panel. The log may call its sinks
// from any thread, hence the lock.
class LogPanel {
 public:
  LogPanel() {
    sinkId_ = log::addSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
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
      bool error = line.starts_with("ERROR");
      if (error) ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 0.45f, 0.4f, 1.0f));
      ImGui::TextUnformatted(line.c_str());
      if (error) ImGui::PopStyleColor();
    }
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
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
      LogFormat("Cannot start the window system: %s", SDL_GetError());
      return false;
    }
    sdlStarted_ = true;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 1);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    window_ = SDL_CreateWindow("tLiveSetTool", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                               kWindowWidth, kWindowHeight,
                               SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (!window_) {
      LogFormat("Cannot open the window: %s", SDL_GetError());
      return false;
    }
    context_ = SDL_GL_CreateContext(window_);
    if (!context_) {
      LogFormat("Cannot create the window's OpenGL context: %s", SDL_GetError());
      return false;
    }
    SDL_GL_MakeCurrent(window_, context_);
    SDL_GL_SetSwapInterval(1);
    SDL_EventState(SDL_DROPBEGIN, SDL_ENABLE);
    SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
    SDL_EventState(SDL_DROPCOMPLETE, SDL_ENABLE);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;  // nothing is stored between runs
    ImGui::StyleColorsDark();
    ImGui_ImplSDL2_InitForOpenGL(window_, context_);
    ImGui_ImplOpenGL2_Init();
    imguiStarted_ = true;

    // A long drop keeps the main thread busy; redraw on every status change so the user sees
    // which file is being handled.
    view_.setStatusListener([this](const std::string&) {
      SDL_PumpEvents();
      drawFrame();
    });
    return true;
  }

  ~Window() {
    view_.setStatusListener(nullptr);
    if (imguiStarted_) {
      ImGui_ImplOpenGL2_Shutdown();
      ImGui_ImplSDL2_Shutdown();
      ImGui::DestroyContext();
    }
    if (context_) SDL_GL_DeleteContext(context_);
    if (window_) SDL_DestroyWindow(window_);
    if (sdlStarted_) SDL_Quit();
  }

  void run() {
    while (!quit_) {
      SDL_Event event;
      // Sleep until something happens; the panel has nothing to animate.
      if (SDL_WaitEventTimeout(&event, kIdleWaitMs)) {
        handleEvent(event);
        while (SDL_PollEvent(&event)) handleEvent(event);
      }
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
    ImGui_ImplSDL2_ProcessEvent(&event);
    switch (event.type) {
      case SDL_QUIT: quit_ = true; break;
      case SDL_WINDOWEVENT:
        if (event.window.event == SDL_WINDOWEVENT_CLOSE) quit_ = true;
        break;
      case SDL_DROPBEGIN: drops_.begin(); break;
      case SDL_DROPFILE:
        if (event.drop.file) {
          drops_.addFile(event.drop.file);
          SDL_free(event.drop.file);
        }
        break;
      case SDL_DROPCOMPLETE:
        if (auto files = drops_.complete()) pendingDrop_ = std::move(files);
        break;
      default: break;
    }
  }

  void drawFrame() {
    ImGui_ImplOpenGL2_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    drawPanel();
    ImGui::Render();
    const ImGuiIO& io = ImGui::GetIO();
    glViewport(0, 0, static_cast<int>(io.DisplaySize.x * io.DisplayFramebufferScale.x),
               static_cast<int>(io.DisplaySize.y * io.DisplayFramebufferScale.y));
    glClearColor(0.1f, 0.1f, 0.11f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
    SDL_GL_SwapWindow(window_);
  }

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

    float footer = ImGui::GetFrameHeightWithSpacing();
    ImGui::BeginChild("messages", ImVec2(0, -footer), true, ImGuiWindowFlags_HorizontalScrollbar);
    logPanel_.draw();
    ImGui::EndChild();

    if (ImGui::Button("About")) ImGui::OpenPopup(kAboutPopup);
    ImGui::SameLine();
    ImGui::TextDisabled("%zu devices in the upgrade table%s", view_.kivDevices().size(),
                        view_.tableLoaded() ? "" : " (table missing)");
    if (ImGui::BeginPopupModal(kAboutPopup, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
      ImGui::Text("tLiveSetTool %s", TOLVANE_VERSION);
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
  SDL_Window* window_ = nullptr;
  SDL_GLContext context_ = nullptr;
  bool sdlStarted_ = false;
  bool imguiStarted_ = false;
  bool quit_ = false;
};

}  // namespace

int runDropWindow(DropView& view) {
  Window window(view);
  if (!window.open()) return 1;
  window.run();
  return 0;
}

}  // namespace tolvane::livesettool
