#pragma once
// Dear ImGui keeps its current context in one process-wide variable, so two threads must never
// run ImGui at once: the output window's menu and status strip draw on the display thread, the
// update alert on the main thread. Every use of ImGui in the engine (a frame, creating or
// destroying a context) holds this lock. A frame of the strip or the alert is short (well under a
// millisecond of CPU), and the alert is rarely shown.

#include <mutex>

namespace tolvane {

inline std::mutex& imguiMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace tolvane
