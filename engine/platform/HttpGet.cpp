/*
 * Fetches one small document over http or https with libcurl. isWebAddress screens the address
 * first, then httpGet builds a new easy handle for each call. The body is gathered by appendBody
 * into a bounded Body, and the outcome is mapped into an HttpGetResult. libcurl's global setup
 * runs once per process, before the first handle is made.
 */
#include "engine/platform/HttpGet.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace tolvane {
namespace {

// State for the write callback; tooLarge lets httpGet tell a body over the limit apart from a
// network failure.
struct Body {
  std::string text;
  size_t limit = 0;
  bool tooLarge = false;
};

// Returning less than the bytes given makes libcurl abort with a write error. For example, with
// limit 65536, 65000 held and 1000 arriving, 66000 exceeds the limit, so nothing is appended.
size_t appendBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t bytes = size * count;
  if (body->text.size() + bytes > body->limit) {
    body->tooLarge = true;
    return 0;  // stops the transfer
  }
  body->text.append(data, bytes);
  return bytes;
}

void initialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool isWebAddress(const std::string& address) {
  std::string lower = address.substr(0, 8);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool http = lower.rfind("http://", 0) == 0 && address.size() > 7;
  const bool https = lower.rfind("https://", 0) == 0 && address.size() > 8;
  if (!http && !https) return false;
  // No control characters or blanks: the address goes to another program as one argument.
  return std::none_of(address.begin(), address.end(), [](unsigned char c) { return c <= ' ' || c == 0x7F; });
}

HttpGetResult httpGet(const std::string& address, const HttpGetOptions& options) {
  HttpGetResult result;
  if (!isWebAddress(address)) {
    result.error = "not an http or https address";
    return result;
  }
  initialiseOnce();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    result.error = "libcurl could not start a request";
    return result;
  }
  Body body;
  body.limit = options.maxBodyBytes;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Cache-Control: no-cache");
  headers = curl_slist_append(headers, "Pragma: no-cache");
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  // Limiting redirect protocols as well keeps a redirect from switching to another scheme.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM for name look-ups
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Tolvane");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  // The status must be read before curl_easy_cleanup frees the handle.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  result.status = status;
  // Checked before code, since the abort from appendBody also leaves code non-OK; here the status
  // is kept.
  if (body.tooLarge) {
    result.tooLarge = true;
    return result;
  }
  if (code != CURLE_OK) {
    result.error = curl_easy_strerror(code);
    // A transfer cut short is no answer.
    result.status = 0;
    return result;
  }
  result.body = std::move(body.text);
  return result;
}

}  // namespace tolvane
