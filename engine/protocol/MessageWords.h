#pragma once
// Message words: how a message text is cut into words and how a word is read as a number.
// Every receiver of the pipe protocol reads its words with these functions.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/text/Utf8.h"

namespace tolvane {

// One message: word 0 is the address. Immutable once made.
using Words = std::vector<std::string>;

// True for the word separators: tab and every Unicode space separator (category Zs).
// Line breaks are not separators.
bool isWordSeparator(char32_t c);

// Cuts valid UTF-8 text at every separator. Every cut counts: two separators in a row give an
// empty word, a separator at either end an empty first or last word, empty text one empty word.
// Returns nothing when the bytes are not valid UTF-8.
std::optional<Words> splitWords(std::string_view bytes);

// Lenient integer: leading white space skipped, an optional sign, the digits up to the first
// other character; no digits reads 0. Clamped to the signed 32-bit range.
int32_t readInt(std::string_view word);
// Lenient decimal: leading white space, sign, digits, optional fraction and exponent; anything
// else ends the number. No digits, and any result that is not finite ("nan", "inf", "1e999"),
// read as 0.
double readDouble(std::string_view word);
// A flag is on when its integer is above 0.
inline bool readFlag(std::string_view word) { return readInt(word) > 0; }
// A switch word: true when, after leading white space, an optional sign and leading zeros, it
// begins with a digit 1 to 9 or one of Y, y, T, t. Unlike readFlag, "-1" and "yes" read true.
// The effect chains' switches and the output device's on/off keys are read this way.
bool wordReadsTrue(std::string_view word);
// readDouble narrowed to single precision: 0 for anything that is no finite float ("nan", "inf",
// "1e999", "1e300"), since an infinite parameter would poison every smoothing step.
float readFloatWord(std::string_view word);
// A 64-bit integer, read strictly: leading blanks and tabs skipped, an optional '+', then an
// optional '-' and the digits; 0 when there are no digits or the number leaves the 64-bit range
// (not clamped, unlike readInt). The output device's full-screen preset is read this way.
int64_t readInt64(std::string_view word);

// How many words a message key takes, address included: exactly n (or a second exact count), at
// least n, or any number. The key tables of the receivers hold one per key.
struct WordCount {
  enum class Kind { kExactly, kAtLeast, kAny };
  Kind kind = Kind::kAny;
  int32_t n = 0;
  int32_t alternative = -1;  // a second exact count ("3 or 5"); -1 none

  static constexpr WordCount exactly(int32_t n, int32_t alternative = -1) { return {Kind::kExactly, n, alternative}; }
  static constexpr WordCount atLeast(int32_t n) { return {Kind::kAtLeast, n, -1}; }
  static constexpr WordCount any() { return {Kind::kAny, 0, -1}; }

  constexpr bool fits(size_t count) const {
    const auto c = static_cast<int64_t>(count);
    switch (kind) {
      case Kind::kExactly: return c == n || (alternative >= 0 && c == alternative);
      case Kind::kAtLeast: return c >= n;
      case Kind::kAny: return true;
    }
    return false;
  }
};

// Word `i`, or an empty word past the end (for messages whose trailing words are optional).
const std::string& wordAt(const Words& words, size_t i);
// A word for a log line: its first 64 bytes, then "..." when it was longer.
std::string wordForLog(std::string_view word);

// A 64-bit time tag travels as two words, the low 32 bits first, each read as a clamped
// signed 32-bit integer whose two's-complement bit pattern is the half.
uint64_t getTimeFromTag(std::string_view low, std::string_view high);

// Joins words [first, last) with single blanks.
std::string joinWords(const Words& words, size_t first, size_t last);

// Decodes %XX escapes (invalid escapes stay as they are). Used for the percent-encoded words.
std::string percentDecode(std::string_view word);
// The same, but a '%' without two hex digits after it gives nothing.
std::optional<std::string> percentDecodeStrict(std::string_view word);
// percentDecodeStrict, and nothing too when the decoded bytes are not UTF-8 (the effect chains'
// shader paths).
std::optional<std::string> percentDecodeStrictUtf8(std::string_view word);
// Percent-encodes every byte except the characters a URL fragment may hold unencoded (RFC 3986:
// letters, digits, "-._~", "!$&'()*+,;=", ":@", "/" and "?"); a blank becomes "%20". Hex digits
// are upper case. Used for the reply words that may carry blanks (names, status texts).
std::string percentEncodeFragment(std::string_view text);

}  // namespace tolvane
