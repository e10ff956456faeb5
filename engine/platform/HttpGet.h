#pragma once
// One HTTP GET through libcurl, for small documents (the update check's version file).
//
// Only "http://" and "https://" addresses are fetched, redirects included; caches are bypassed.
// The time-outs bound the whole request, so a slow or silent server costs at most totalTimeout;
// the body is bounded too: a longer body is not kept and the result says so.
//
// Threads: blocking; call it on a worker thread, never on the main loop or the render loop. Any
// number of threads may fetch at once.

#include <chrono>
#include <cstddef>
#include <string>

namespace tolvane {

struct HttpGetOptions {
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds totalTimeout{15000};
  size_t maxBodyBytes = 64 * 1024;
};

struct HttpGetResult {
  long status = 0;         // the HTTP status; 0 when no answer came
  std::string body;        // the body, when it was no longer than maxBodyBytes
  bool tooLarge = false;   // the body was longer: body is empty
  std::string error;       // why no answer came (libcurl's text), empty when one came
};

// Whether the address is one this fetch (and the browser opener) accepts: http or https.
bool isWebAddress(const std::string& address);

HttpGetResult httpGet(const std::string& address, const HttpGetOptions& options = {});

}  // namespace tolvane
