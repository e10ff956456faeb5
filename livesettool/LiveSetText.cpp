/*
 * Classifies newline and white-space characters by matching their UTF-8 byte sequences directly,
 * without decoding them. Line splitting is built on the newline test, while find and xmlEscape are
 * small standalone helpers. Each function reads only its arguments.
 */
#include "livesettool/LiveSetText.h"

#include <cstdint>

namespace tolvane::livesettool {
namespace {

uint8_t byteAt(std::string_view text, size_t i) { return static_cast<uint8_t>(text[i]); }

}  // namespace

size_t newlineLength(std::string_view text, size_t i) {
  if (i >= text.size()) return 0;
  uint8_t c = byteAt(text, i);
  // The bytes 0x0a to 0x0d are LF, VT, FF and CR, each one byte long.
  if (c >= 0x0a && c <= 0x0d) return 1;
  if (c == 0xc2 && i + 1 < text.size() && byteAt(text, i + 1) == 0x85) return 2;
  if (c == 0xe2 && i + 2 < text.size() && byteAt(text, i + 1) == 0x80 &&
      (byteAt(text, i + 2) == 0xa8 || byteAt(text, i + 2) == 0xa9))
    return 3;
  return 0;
}

size_t whitespaceLength(std::string_view text, size_t i) {
  if (i >= text.size()) return 0;
  uint8_t c = byteAt(text, i);
  if (c == 0x20 || c == 0x09) return 1;
  if (c == 0xc2 && i + 1 < text.size() && byteAt(text, i + 1) == 0xa0) return 2;
  // Every remaining match needs three bytes, so fewer bytes left means no match.
  if (i + 2 >= text.size()) return 0;
  uint8_t c1 = byteAt(text, i + 1), c2 = byteAt(text, i + 2);
  if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;                  // U+1680
  // The bytes e2 80 80 to e2 80 8a encode U+2000 to U+200A.
  if (c == 0xe2 && c1 == 0x80 && (c2 <= 0x8a || c2 == 0xaf)) return 3;  // U+2000..200A, U+202F
  if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;                  // U+205F
  if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;                  // U+3000
  return 0;
}

// Always returns at least one view; empty text gives one empty line. Example: "a\r\nb" gives "a",
// "" and "b".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t len = newlineLength(text, i);
    if (len == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += len;
    start = i;
  }
  // The text after the last newline, possibly empty, is always the final line.
  lines.push_back(text.substr(start));
  return lines;
}

bool find(std::string_view text, std::string_view substring) {
  return !substring.empty() && text.find(substring) != std::string_view::npos;
}

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace tolvane::livesettool
