#include "installer/RichText.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "shared/text/Utf8.h"

namespace tolvane::installer {
namespace {

// Any of these words anywhere in a group drops that group's text, and inner groups inherit the
// flag when they are opened.
constexpr std::array<std::string_view, 6> kSkippedDestinations = {"fonttbl", "colortbl", "stylesheet", "info",
                                                                    "pict", "header"};

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> plainTextOfRtf(std::string_view rtf) {
  if (!rtf.starts_with("{\\rtf")) return std::nullopt;
  std::u32string out;
  std::vector<bool> skipping{false};  // per group: whether its text is dropped
  int skipAfterUnicode = 0;           // \ucN: characters that stand in for a \uN character
  int unicodeSkip = 1;
  size_t i = 0;
  auto emit = [&](char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    // The fallback count is checked before the group flag, so fallback characters are used up even
    // inside dropped groups.
    if (skipAfterUnicode > 0) {
      --skipAfterUnicode;
      return;
    }
    if (!skipping.back()) out.push_back(c);
  };
  while (i < rtf.size()) {
    const char c = rtf[i];
    if (c == '{') {
      skipping.push_back(skipping.back());
      ++i;
    } else if (c == '}') {
      if (skipping.size() <= 1) return std::nullopt;
      skipping.pop_back();
      ++i;
    } else if (c == '\\' && i + 1 < rtf.size()) {
      const char next = rtf[i + 1];
      if (isLetter(next)) {
        size_t start = i + 1, end = start;
        while (end < rtf.size() && isLetter(rtf[end])) ++end;
        std::string_view word = rtf.substr(start, end - start);
        size_t numberStart = end;
        if (end < rtf.size() && (rtf[end] == '-' || isDigit(rtf[end]))) ++end;
        while (end < rtf.size() && isDigit(rtf[end])) ++end;
        long number = numberStart < end ? std::strtol(std::string(rtf.substr(numberStart, end - numberStart)).c_str(), nullptr, 10) : 0;
        if (end < rtf.size() && rtf[end] == ' ') ++end;  // the delimiting blank belongs to the word
        i = end;
        if (word == "par" || word == "line" || word == "sect" || word == "page") emit('\n');
        else if (word == "tab") emit('\t');
        else if (word == "uc") unicodeSkip = static_cast<int>(std::clamp(number, 0L, 4L));
        else if (word == "u") {
          // Negative values are the signed 16-bit form: -4064 + 65536 = 61472. The count is set
          // after emitting, so the character itself is kept and the next unicodeSkip characters,
          // its fallback, are dropped.
          emit(static_cast<char32_t>(std::clamp(number < 0 ? number + 65536 : number, 0L, 0x10FFFFL)));
          skipAfterUnicode = unicodeSkip;
        } else {
          for (std::string_view skipped : kSkippedDestinations)
            if (word == skipped) skipping.back() = true;
        }
      } else if (next == '\'' && i + 3 < rtf.size() && hexValue(rtf[i + 2]) >= 0 && hexValue(rtf[i + 3]) >= 0) {
        // The byte is taken as a code point: \'e9 gives U+00E9.
        emit(static_cast<char32_t>(hexValue(rtf[i + 2]) * 16 + hexValue(rtf[i + 3])));
        i += 4;
      } else if (next == '*') {
        skipping.back() = true;
        i += 2;
      } else if (next == '\n' || next == '\r') {
        emit('\n');
        i += 2;
      } else {
        emit(static_cast<char32_t>(static_cast<unsigned char>(next)));  // \\ \{ \} and the like
        i += 2;
      }
    } else {
      // Raw line ends are only source formatting; every other byte becomes the code point of the
      // same value.
      if (c != '\n' && c != '\r') emit(static_cast<char32_t>(static_cast<unsigned char>(c)));
      ++i;
    }
  }
  if (skipping.size() != 1) return std::nullopt;
  return encodeUtf8(out);
}

}  // namespace tolvane::installer
