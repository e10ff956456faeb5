#pragma once
// One SDL2 window with an OpenGL 2 context and Dear ImGui drawn into it: the window of the small
// programs (tLiveSetTool's drop window, the installer's wizard). Main thread only. open() logs
// one line and returns false when the window system, the window or its context cannot be made;
// the destructor takes down whatever open() made.

#include <cstdint>
#include <functional>

union SDL_Event;

namespace tolvane {

class ImGuiWindow {
 public:
  ImGuiWindow() = default;
  ~ImGuiWindow();
  ImGuiWindow(const ImGuiWindow&) = delete;
  ImGuiWindow& operator=(const ImGuiWindow&) = delete;

  // A centred window of the size (points) with the extra SDL window flags; ImGui in the dark
  // style, storing nothing between runs.
  bool open(const char* title, int width, int height, uint32_t extraWindowFlags);
  // Hands an SDL event to ImGui.
  void processEvent(const SDL_Event& event);
  // Draws one frame: ImGui's frame around draw(), then clear, render and swap.
  void drawFrame(const std::function<void()>& draw);

 private:
  void* window_ = nullptr;   // SDL_Window
  void* context_ = nullptr;  // SDL_GLContext
  bool sdlStarted_ = false;
  bool imguiStarted_ = false;
};

}  // namespace tolvane
