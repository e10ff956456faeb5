#pragma once
// Opens a web address in the user's browser with xdg-open, started without a shell (the address
// is one argument of the program's argument vector). Only http and https addresses are opened.
//
// Threads: blocking for at most `wait`: the opener waits that long for xdg-open's exit status
// (0: opened); a browser that xdg-open keeps running counts as opened once the wait is over, and
// is reaped in the background. Call it on a worker thread, never on the main loop or the render
// loop.

#include <chrono>
#include <string>

namespace tolvane {

struct OpenURLOptions {
  std::chrono::milliseconds wait{10000};
  // The program started (tests name a stand-in); found through PATH.
  std::string program = "xdg-open";
};

// True when the address was handed to the browser; false (logged) when it is not an http or
// https address, the program could not be started or it reported a failure.
bool openURLInBrowser(const std::string& address, const OpenURLOptions& options = {});

}  // namespace tolvane
