/*
 * Runs the installer's main loop: a Wizard owns the ImGui window, draws each frame the page and
 * modal sheets that match the controller's state, and passes button presses back to the
 * controller. Everything runs on one thread, so long controller calls such as the install or the
 * backup keep the window alive by redrawing from the progress listener set in open(). Button
 * handlers never call the controller inside a frame; they store an action with later(), and run()
 * executes it once the frame is finished.
 */
#include "installer/Wizard.h"

#include <SDL.h>
#include <imgui.h>

#include <functional>
#include <string>

#include "shared/imguiwindow/ImGuiWindow.h"

namespace tolvane::installer {
namespace {

constexpr int kWindowWidth = 620;
constexpr int kWindowHeight = 440;
constexpr Uint32 kIdleWaitMs = 100;
constexpr const char* kFatalPopup = "Installer error";
constexpr const char* kEarlierPopup = "Previous installation";
constexpr const char* kUnavailablePopup = "User Library";

class Wizard {
 public:
  explicit Wizard(TolvaneInstallerViewController& c) : c_(c) {}

  bool open() {
    if (!gui_.open("Tolvane Installer", kWindowWidth, kWindowHeight, 0)) return false;
    // The install runs on this thread; redraw the progress page at each step.
    c_.setProgressListener([this](const std::string& status) {
      progressText_ = status;
      SDL_PumpEvents();
      drawFrame();
    });
    return true;
  }

  // The listener captures this, so it is cleared before the Wizard goes away.
  ~Wizard() { c_.setProgressListener(nullptr); }

  int run() {
    c_.viewDidLoad();
    while (!closed_ && !c_.quitRequested()) {
      SDL_Event event;
      // Waiting at most kIdleWaitMs keeps the loop turning about ten times a second while idle, so
      // the library poll and the spinner still advance; once one event arrives, all queued ones
      // are drained before drawing.
      if (SDL_WaitEventTimeout(&event, kIdleWaitMs)) {
        handleEvent(event);
        while (SDL_PollEvent(&event)) handleEvent(event);
      }
      // nextPollMs_ starts at 0, so the first tick while waiting comes at once; later ticks come
      // kLibraryPollSeconds apart.
      if (c_.waitingForLibrary() && SDL_GetTicks64() >= nextPollMs_) {
        nextPollMs_ = SDL_GetTicks64() + static_cast<Uint64>(kLibraryPollSeconds * 1000);
        c_.userLibraryTimerTick();
      }
      drawFrame();
      // Button actions run between frames: the install draws frames of its own while it runs.
      if (auto action = std::move(pending_)) {
        // pending_ is emptied before the call, so an action scheduled during it, from a frame
        // drawn by the listener, survives to the next iteration instead of being erased.
        pending_ = nullptr;
        action();
      }
      c_.runQueuedWork();
    }
    // A fatal error wins over the page reached; leaving from any page but postInstall, such as
    // Quit on the licence, gives 2.
    if (c_.fatalMessage()) return 1;
    return c_.page() == Page::postInstall ? 0 : 2;
  }

 private:
  void handleEvent(const SDL_Event& event) {
    gui_.processEvent(event);
    if (event.type == SDL_QUIT) closed_ = true;
    if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE) closed_ = true;
  }

  // Only one action is held; a second press before it runs replaces the first.
  void later(std::function<void()> action) { pending_ = std::move(action); }

  void drawFrame() {
    gui_.drawFrame([this] {
      drawPage();
      drawSheets();
    });
  }

  static void spinner(const char* label) {
    static const char* kFrames[] = {"|", "/", "-", "\\"};
    // The frame advances every 150 ms over four symbols: at 450 ms the index is 3, a backslash.
    ImGui::Text("%s %s", kFrames[(SDL_GetTicks64() / 150) % 4], label);
  }

  // The bottom row of a page: buttons at the right.
  static bool footerButton(const char* label, bool enabled = true, float fromRight = 0.0f) {
    const float width = 110.0f;
    // Buttons are 110 wide with a 16-pixel right margin; fromRight shifts one leftward, so Quit at
    // 120 sits 10 pixels left of a button at 0.
    ImGui::SetCursorPos(ImVec2(ImGui::GetWindowWidth() - width - 16.0f - fromRight,
                               ImGui::GetWindowHeight() - ImGui::GetFrameHeightWithSpacing() - 8.0f));
    ImGui::BeginDisabled(!enabled);
    bool pressed = ImGui::Button(label, ImVec2(width, 0));
    ImGui::EndDisabled();
    return pressed;
  }

  void drawPage() {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    // The page fills the viewport as a borderless, fixed window; NoBringToFrontOnFocus keeps it
    // beneath the modal popups.
    ImGui::Begin("Tolvane Installer", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    switch (c_.page()) {
      case Page::initial: ImGui::TextUnformatted("Tolvane Installer"); break;
      case Page::welcome:
        ImGui::TextUnformatted(c_.welcomeVersionString().c_str());
        ImGui::Spacing();
        ImGui::TextWrapped("This installs the Tolvane devices and engine into your Live User Library, "
                           "tLiveSetTool into your applications, example shaders and two fonts.");
        if (footerButton("Continue")) later([this] { c_.welcomeButton(); });
        break;
      case Page::license:
        ImGui::TextUnformatted("End-user licence agreement");
        // A negative height leaves room below the text box for the footer row.
        ImGui::BeginChild("license", ImVec2(0, -ImGui::GetFrameHeightWithSpacing() - 16.0f), true);
        ImGui::TextWrapped("%s", c_.licenseText().c_str());
        ImGui::EndChild();
        // Quit only ends the loop; the controller is not called, and run() returns 2.
        if (footerButton("Quit", true, 120.0f)) closed_ = true;
        if (footerButton("I Agree")) later([this] { c_.licenseAcceptedButton(); });
        break;
      case Page::settings:
        ImGui::TextUnformatted("User Library:");
        ImGui::TextWrapped("%s", c_.settingsUserLibLabel().c_str());
        ImGui::Spacing();
        if (c_.settingsIndicatorRunning()) spinner(c_.settingsInfoText().c_str());
        else ImGui::TextWrapped("%s", c_.settingsInfoText().c_str());
        if (footerButton("Next", c_.settingsNextEnabled())) later([this] { c_.beginInstallButton(); });
        break;
      case Page::doInstall:
        ImGui::TextUnformatted("Installing Tolvane");
        ImGui::Spacing();
        if (c_.installing()) spinner(progressText_.c_str());
        break;
      case Page::postInstall: {
        ImGui::TextUnformatted("Tolvane is installed.");
        ImGui::Spacing();
        if (c_.demoSetCheckEnabled()) {
          bool on = c_.demoSetCheckOn();
          // The box shows the controller's value each frame; a click is passed on at once, not
          // deferred.
          if (ImGui::Checkbox("Open the demo set in Live", &on)) c_.setOpenDemoSetChecked(on);
        }
        if (footerButton("Finish")) later([this] { c_.installDoneButton(); });
        break;
      }
    }
    ImGui::End();
  }

  void drawSheets() {
    const ImVec2 center = ImGui::GetMainViewport()->GetCenter();
    const ImGuiWindowFlags flags = ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove;
    // A popup is opened only when not already open, since the controller's flags stay set across
    // many frames.
    auto openOnce = [](const char* id, bool shown) {
      if (shown && !ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
    };
    openOnce(kFatalPopup, c_.fatalMessage().has_value());
    // While a fatal message exists these sheets are not opened.
    openOnce(kEarlierPopup, c_.earlierInstallationSheetShown() && !c_.fatalMessage());
    openOnce(kUnavailablePopup, c_.libraryUnavailableSheetShown() && !c_.fatalMessage());

    ImGui::SetNextWindowPos(center, ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (ImGui::BeginPopupModal(kFatalPopup, nullptr, flags)) {
      ImGui::PushTextWrapPos(480.0f);
      ImGui::TextUnformatted(c_.fatalMessage() ? c_.fatalMessage()->c_str() : "");
      if (!c_.fatalDetail().empty()) {
        ImGui::Spacing();
        ImGui::TextDisabled("%s", c_.fatalDetail().c_str());
      }
      ImGui::PopTextWrapPos();
      if (ImGui::Button("Quit", ImVec2(110, 0))) closed_ = true;
      ImGui::EndPopup();
    }
    ImGui::SetNextWindowPos(center, ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (ImGui::BeginPopupModal(kEarlierPopup, nullptr, flags)) {
      ImGui::TextUnformatted(kEarlierInstallationMessage);
      ImGui::Spacing();
      ImGui::Checkbox(kBackupCheckTitle, &makeBackup_);
      ImGui::SameLine();
      ImGui::TextDisabled("(?)");
      if (ImGui::IsItemHovered())
        ImGui::SetTooltip("The folder Tolvane in your User Library is moved to the Trash before the new\n"
                          "version is installed. The backup is a zip of that folder, named after the\n"
                          "date and time, saved in the User Library.");
      if (busy_) spinner(progressText_.empty() ? "Making the backup..." : progressText_.c_str());
      // busy_ shows the spinner from the next frame; the deferred action also draws a frame itself
      // before the blocking backup starts, and the backup's progress then reaches progressText_
      // through the listener.
      if (ImGui::Button("Continue", ImVec2(110, 0))) {
        busy_ = true;
        later([this] {
          drawFrame();  // show the indicator before the backup starts
          c_.earlierInstallationAnswer(true, makeBackup_);
          busy_ = false;
        });
      }
      ImGui::SameLine();
      if (ImGui::Button("Quit", ImVec2(110, 0))) later([this] { c_.earlierInstallationAnswer(false, false); });
      // Sheets close themselves once the controller stops showing them, e.g. after an answer.
      if (!c_.earlierInstallationSheetShown()) ImGui::CloseCurrentPopup();
      ImGui::EndPopup();
    }
    ImGui::SetNextWindowPos(center, ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (ImGui::BeginPopupModal(kUnavailablePopup, nullptr, flags)) {
      ImGui::TextUnformatted(kLibraryUnavailableMessage);
      ImGui::Spacing();
      ImGui::TextUnformatted(kLibraryUnavailableInfo);
      if (ImGui::Button("OK", ImVec2(110, 0))) {
        c_.libraryUnavailableSheetDismissed();
        // Restarts the poll timer so the next check comes a full interval after the sheet is
        // dismissed.
        nextPollMs_ = SDL_GetTicks64() + static_cast<Uint64>(kLibraryPollSeconds * 1000);
      }
      if (!c_.libraryUnavailableSheetShown()) ImGui::CloseCurrentPopup();
      ImGui::EndPopup();
    }
  }

  TolvaneInstallerViewController& c_;
  ImGuiWindow gui_;
  bool closed_ = false;
  bool makeBackup_ = true;
  bool busy_ = false;
  std::string progressText_;
  std::function<void()> pending_;
  Uint64 nextPollMs_ = 0;
};

}  // namespace

int runWizard(TolvaneInstallerViewController& controller) {
  Wizard wizard(controller);
  if (!wizard.open()) return 1;
  return wizard.run();
}

}  // namespace tolvane::installer
