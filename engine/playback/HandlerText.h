#pragma once
// Small text and time helpers shared by the track handler's files.

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/platform/Clock.h"
#include "engine/protocol/MessageWords.h"

namespace tolvane::handlertext {

inline constexpr double kNsPerMs = 1e6;

// A message as one line for the log.
inline std::string printWords(const Words& w) { return joinWords(w, 0, w.size()); }

// A time tag of 0 means "now".
inline uint64_t nowIfZero(uint64_t timeNs) { return timeNs != 0 ? timeNs : clock::nowNs(); }

// a - b on the engine clock, signed (either may be the later).
inline int64_t signedDiffNs(uint64_t a, uint64_t b) { return static_cast<int64_t>(a - b); }

// A path names a local file unless it starts with a URL scheme ("file:", "http:", "CAMERA:",
// "SYPHON:", ...): letters, then letters, digits, "+", "-" or ".", then ":".
inline bool hasUrlScheme(std::string_view path) {
  if (path.empty() || !std::isalpha(static_cast<unsigned char>(path[0]))) return false;
  for (size_t i = 1; i < path.size(); ++i) {
    char c = path[i];
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// Keeps letters, digits and white space. Characters outside ASCII are kept (names in other
// scripts); ASCII punctuation and control characters go.
inline std::string keepNameCharacters(const std::string& text) {
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || std::isalnum(b) || std::isspace(b)) out.push_back(c);
  }
  return out;
}

// Replaces every occurrence of from by to.
inline std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

}  // namespace tolvane::handlertext
