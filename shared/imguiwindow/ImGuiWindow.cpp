/*
 * Brings up SDL video, a centred double-buffered OpenGL 2.1 window and a Dear ImGui context bound
 * to it, and tears them down in reverse order. open() records each member or flag as soon as its
 * part exists, so a failure partway leaves just the parts made so far for the destructor to
 * release. After a successful open(), the caller passes each SDL event to processEvent() and draws
 * each frame with drawFrame(); both use the ImGui context that open() created.
 */
#include "shared/imguiwindow/ImGuiWindow.h"

#include <SDL.h>
#include <SDL_opengl.h>
#include <backends/imgui_impl_opengl2.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include "engine/platform/Log.h"

namespace tolvane {

bool ImGuiWindow::open(const char* title, int width, int height, uint32_t extraWindowFlags) {
  // A failed SDL_Init leaves every flag and pointer unset, so the destructor then does nothing.
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    LogFormat("Cannot start the window system: %s", SDL_GetError());
    return false;
  }
  // Set before the window exists, so SDL_Quit still runs in the destructor when a later step
  // fails.
  sdlStarted_ = true;
  // These attributes apply to the context created below, so they must come before it; 2.1 is what
  // the OpenGL2 ImGui renderer draws with.
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 1);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_Window* window = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height,
                                        SDL_WINDOW_OPENGL | SDL_WINDOW_ALLOW_HIGHDPI | extraWindowFlags);
  window_ = window;
  if (!window) {
    LogFormat("Cannot open the window: %s", SDL_GetError());
    return false;
  }
  context_ = SDL_GL_CreateContext(window);
  if (!context_) {
    LogFormat("Cannot create the window's OpenGL context: %s", SDL_GetError());
    return false;
  }
  SDL_GL_MakeCurrent(window, context_);
  // Swap interval 1 ties each SDL_GL_SwapWindow in drawFrame to the display refresh where the
  // driver allows it.
  SDL_GL_SetSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;  // nothing is stored between runs
  ImGui::StyleColorsDark();
  ImGui_ImplSDL2_InitForOpenGL(window, context_);
  ImGui_ImplOpenGL2_Init();
  imguiStarted_ = true;
  return true;
}

ImGuiWindow::~ImGuiWindow() {
  // The backends shut down before the ImGui context they belong to, and all of ImGui goes before
  // the GL context and window it draws into.
  if (imguiStarted_) {
    ImGui_ImplOpenGL2_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
  }
  if (context_) SDL_GL_DeleteContext(context_);
  if (window_) SDL_DestroyWindow(static_cast<SDL_Window*>(window_));
  if (sdlStarted_) SDL_Quit();
}

void ImGuiWindow::processEvent(const SDL_Event& event) { ImGui_ImplSDL2_ProcessEvent(&event); }

void ImGuiWindow::drawFrame(const std::function<void()>& draw) {
  ImGui_ImplOpenGL2_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  ImGui::NewFrame();
  draw();
  ImGui::Render();
  const ImGuiIO& io = ImGui::GetIO();
  // The viewport is in framebuffer pixels, not points: an 800-point-wide window with a framebuffer
  // scale of 2 gives a 1600-pixel-wide viewport.
  glViewport(0, 0, static_cast<int>(io.DisplaySize.x * io.DisplayFramebufferScale.x),
             static_cast<int>(io.DisplaySize.y * io.DisplayFramebufferScale.y));
  glClearColor(0.1f, 0.1f, 0.11f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
  SDL_GL_SwapWindow(static_cast<SDL_Window*>(window_));
}

}  // namespace tolvane
