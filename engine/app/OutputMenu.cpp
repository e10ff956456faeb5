/*
 * Builds the output window's right-click menu from the controller's state, draws it with Dear
 * ImGui on the display thread, and turns a chosen entry into a controller call. open() builds the
 * model on the main thread and stores it, with the click point, under mutex_, and handleEvent()
 * passes the mouse and Escape on while the menu is open. draw() copies that state under mutex_,
 * then draws under the process-wide ImGui lock with the menu's own context, which it creates at
 * its first draw, and posts any choice back to the main loop, where applyMenuAction carries it
 * out.
 */
#include "engine/app/OutputMenu.h"

#include <backends/imgui_impl_opengl2.h>
#include <imgui.h>

#include <optional>

#include "engine/app/FullscreenWindowController.h"
#include "engine/app/ImGuiLock.h"
#include "engine/app/OutputShortcuts.h"
#include "engine/platform/Log.h"
#include "tolvane_generated/Version.h"

namespace tolvane {

namespace {

// The shortcut's label from the shortcut table, so that the menu shows what the keys do.
std::string shortcutLabel(int32_t key, bool ctrl, bool shift) {
  // Linear search of the shortcut table; the first match wins, and no match gives an empty label,
  // which the menu shows as no shortcut.
  for (const OutputShortcut& s : kOutputShortcuts)
    if (s.key == key && s.ctrl == ctrl && s.shift == shift) return s.label;
  return {};
}

// Defaults make a plain entry: value 0, unchecked, enabled, no shortcut.
MenuEntry entry(std::string label, MenuActionKind kind, int64_t value = 0, bool checked = false, bool enabled = true,
                std::string shortcut = {}) {
  return MenuEntry{std::move(label), std::move(shortcut), checked, enabled, MenuAction{kind, value}};
}

}  // namespace

std::string aboutText() {
  return stringFormat("Version %s.\nBuild (%s / %s).", generated::kVersion, generated::kVersionTag,
                      generated::kBuildHash);
}

std::vector<MenuSection> buildMenuModel(FullscreenWindowController& c) {
  std::vector<MenuSection> model;
  MenuSection windowSizes{"Window size", {}};
  for (size_t i = 0; i < c.windowSizeItems().size(); ++i) {
    const SizeMenuItem& item = c.windowSizeItems()[i];
    // The value is the item's index in this list as it was when the menu opened; applyMenuAction
    // hands it back to the controller unchanged.
    windowSizes.entries.push_back(entry(item.title, MenuActionKind::kWindowSize, static_cast<int64_t>(i), item.checked,
                                        item.enabled));
  }
  model.push_back(std::move(windowSizes));

  MenuSection renderSizes{"Render size", {}};
  renderSizes.entries.push_back(entry("Render size follows window", MenuActionKind::kRenderFollows, 0,
                                      c.shouldAutoSetRenderSize(), true, shortcutLabel('l', true, false)));
  for (size_t i = 0; i < c.renderSizeItems().size(); ++i) {
    const SizeMenuItem& item = c.renderSizeItems()[i];
    renderSizes.entries.push_back(entry(item.title, MenuActionKind::kRenderSize, static_cast<int64_t>(i), item.checked,
                                        item.enabled));
  }
  model.push_back(std::move(renderSizes));

  MenuSection gpus{"GPU", {}};
  for (const RendererMenuItem& item : c.rendererItems())
    gpus.entries.push_back(entry(item.title, MenuActionKind::kRenderer, item.tag, item.checked));
  model.push_back(std::move(gpus));

  // Rebuilt from the displays now.
  MenuSection fullScreen{"Fullscreen settings", {}};
  for (const PresetMenuItem& item : c.openDisplayMenu()) {
    // Presets with tags up to 9 look up a Ctrl+digit shortcut: tag 3 looks up key '3' with Ctrl.
    // Any larger tag gets no shortcut label.
    const std::string keys = item.tag <= 9 ? shortcutLabel(static_cast<int32_t>('0' + item.tag), true, false) : "";
    fullScreen.entries.push_back(entry(item.title, MenuActionKind::kFullScreenPreset, item.tag,
                                       item.tag == c.selectedFullScreenPreset(), true, keys));
  }
  model.push_back(std::move(fullScreen));

  // An empty title puts these entries at the top level, where draw follows them with a separator
  // rather than a submenu.
  MenuSection top{"", {}};
  top.entries.push_back(entry("Always on top", MenuActionKind::kOnTop, 0, c.onTopItem(), true, shortcutLabel('t', true, true)));
  top.entries.push_back(entry("Status bar", MenuActionKind::kStatusBar, 0, c.statusItem(), c.statusItemEnabled(),
                              shortcutLabel('b', true, false)));
  // The title bar entry is disabled while the window is full screen.
  top.entries.push_back(entry("Title bar", MenuActionKind::kTitleBar, 0, c.titleBarVisible(), !c.isFullscreen(),
                              shortcutLabel('t', true, false)));
  top.entries.push_back(entry("About Tolvane", MenuActionKind::kAbout));
  top.entries.push_back(entry("Quit", MenuActionKind::kQuit, 0, false, true, shortcutLabel('q', true, false)));
  model.push_back(std::move(top));
  return model;
}

void applyMenuAction(FullscreenWindowController& c, const MenuAction& action) {
  switch (action.kind) {
    case MenuActionKind::kWindowSize:
      c.setWindowSizeUsingMenu(static_cast<size_t>(action.value));
      break;
    case MenuActionKind::kRenderSize:
      c.setRenderResolutionUsingMenu(static_cast<size_t>(action.value));
      break;
    case MenuActionKind::kRenderFollows:
      c.setRenderSizeFollowsWindowSize();
      break;
    case MenuActionKind::kRenderer:
      c.changeRenderer(static_cast<int32_t>(action.value));
      break;
    case MenuActionKind::kFullScreenPreset:
      c.fsDeviceSelected(action.value);
      break;
    case MenuActionKind::kOnTop:
      c.toggleOnTop();
      break;
    case MenuActionKind::kStatusBar:
      c.hideStatusBar();
      break;
    case MenuActionKind::kTitleBar:
      c.setTitlebarVisibleWithMenu();
      break;
    case MenuActionKind::kAbout:
      showMessage("Tolvane", aboutText());
      break;
    case MenuActionKind::kQuit:
      c.windowShouldClose();
      break;
  }
}

OutputMenu::OutputMenu(MainLoop& mainLoop, FullscreenWindowController& controller)
    : mainLoop_(mainLoop), controller_(controller) {}

OutputMenu::~OutputMenu() {
  // The font texture belongs to the window context, which goes with the window; only the
  // menu's own state is freed here.
  if (imgui_ != nullptr) {
    // The current context is process-wide, so it is set and destroyed only under the ImGui lock.
    std::lock_guard imguiLock(imguiMutex());
    ImGui::SetCurrentContext(imgui_);
    // Clears the backend's pointer instead of running the backend's shutdown, which would touch
    // the font texture of the window context.
    if (rendererReady_) ImGui::GetIO().BackendRendererUserData = nullptr;
    ImGui::DestroyContext(imgui_);
  }
}

bool OutputMenu::isOpen() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void OutputMenu::open(int x, int y) {
  // The model is built before mutex_ is taken, so the controller's calls never run under the lock
  // that the display thread waits on.
  std::vector<MenuSection> model = buildMenuModel(controller_);
  std::lock_guard lock(mutex_);
  model_ = std::move(model);
  open_ = true;
  // The next draw opens the popup at the click point; until the mouse moves, it is placed at the
  // click.
  justOpened_ = true;
  openX_ = x;
  openY_ = y;
  mouseX_ = x;
  mouseY_ = y;
}

bool OutputMenu::handleEvent(const WindowEvent& event, IntSize windowPoints, IntSize drawablePixels) {
  {
    std::lock_guard lock(mutex_);
    // The sizes are kept on every event, whether or not the menu takes it.
    windowPoints_ = windowPoints;
    drawablePixels_ = drawablePixels;
  }
  switch (event.kind) {
    case WindowEvent::Kind::kMouseButtonUp:
      if (event.button == 3) {
        open(event.x, event.y);
        return true;
      }
      // Other button releases go on like presses and moves: a release of button 1 sets mouseDown_
      // to false, because its kind is not kMouseButtonDown.
      [[fallthrough]];
    case WindowEvent::Kind::kMouseButtonDown:
    case WindowEvent::Kind::kMouseMoved: {
      std::lock_guard lock(mutex_);
      if (!open_) return false;
      mouseX_ = event.x;
      mouseY_ = event.y;
      if (event.button == 1) mouseDown_ = event.kind == WindowEvent::Kind::kMouseButtonDown;
      return true;
    }
    case WindowEvent::Kind::kKeyDown: {
      std::lock_guard lock(mutex_);
      // Key 27 is Escape; any other key, or any key while closed, is left to the caller.
      if (!open_ || event.key != 27) return false;
      open_ = false;  // Escape closes the menu
      return true;
    }
    default:
      return false;
  }
}

void OutputMenu::draw() {
  std::vector<MenuSection> model;
  bool justOpened = false;
  ImVec2 openAt;
  ImVec2 mouse;
  bool mouseDown = false;
  ImVec2 displaySize;
  float scale = 1.0f;
  {
    std::lock_guard lock(mutex_);
    if (!open_) return;  // nothing over the picture
    // The model is copied so that ImGui draws without mutex_ held, and the main thread can open
    // the menu again meanwhile.
    model = model_;
    justOpened = justOpened_;
    justOpened_ = false;
    openAt = ImVec2(static_cast<float>(openX_), static_cast<float>(openY_));
    mouse = ImVec2(static_cast<float>(mouseX_), static_cast<float>(mouseY_));
    mouseDown = mouseDown_;
    displaySize = ImVec2(static_cast<float>(windowPoints_.width), static_cast<float>(windowPoints_.height));
    // The scale is drawable pixels per point: 2560 pixels over 1280 points gives 2.0. A zero width
    // keeps 1.0.
    if (windowPoints_.width > 0) scale = static_cast<float>(drawablePixels_.width) / static_cast<float>(windowPoints_.width);
  }
  std::unique_lock imguiLock(imguiMutex());
  if (imgui_ == nullptr) {
    imgui_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(imgui_);
    ImGui::GetIO().IniFilename = nullptr;  // no imgui.ini next to the program
    ImGui::StyleColorsDark();
  }
  ImGui::SetCurrentContext(imgui_);
  // Init is retried at each draw until it succeeds; on failure the frame draws nothing, the menu
  // stays open, and the lock is released as imguiLock goes out of scope.
  if (!rendererReady_) rendererReady_ = ImGui_ImplOpenGL2_Init();
  if (!rendererReady_) return;
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = displaySize;
  io.DisplayFramebufferScale = ImVec2(scale, scale);
  // A fixed step of one sixtieth of a second, not the measured frame time.
  io.DeltaTime = 1.0f / 60.0f;
  io.MousePos = mouse;
  io.MouseDown[0] = mouseDown;
  ImGui_ImplOpenGL2_NewFrame();
  ImGui::NewFrame();
  if (justOpened) {
    ImGui::SetNextWindowPos(openAt);
    // OpenPopup runs once per open(); on later frames BeginPopup keeps the popup while ImGui holds
    // it open.
    ImGui::OpenPopup("output menu");
  }
  std::optional<MenuAction> chosen;
  bool stillOpen = false;
  if (ImGui::BeginPopup("output menu")) {
    stillOpen = true;
    for (const MenuSection& section : model) {
      const bool submenu = !section.title.empty();
      // A submenu that is not open is skipped whole, and so is its EndMenu.
      if (submenu && !ImGui::BeginMenu(section.title.c_str())) continue;
      for (const MenuEntry& e : section.entries) {
        if (ImGui::MenuItem(e.label.c_str(), e.shortcut.empty() ? nullptr : e.shortcut.c_str(), e.checked, e.enabled))
          chosen = e.action;
      }
      if (submenu) ImGui::EndMenu();
      else ImGui::Separator();
    }
    ImGui::EndPopup();
  }
  ImGui::Render();
  ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
  // The ImGui lock is released before mutex_ is taken, so the two locks are never held together
  // here.
  imguiLock.unlock();
  // The menu closes when ImGui has closed the popup, as with a click outside it, or when an entry
  // was chosen.
  if (!stillOpen || chosen) {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  if (chosen) {
    // The action is copied into the task, which runs later on the main thread, where the
    // controller is used.
    mainLoop_.post([this, action = *chosen] { applyMenuAction(controller_, action); });
  }
}

}  // namespace tolvane
