/*
 * Cuts a message's bytes into words and reads words as numbers, flags and percent-encoded text.
 * Every reader is lenient and gives 0, false or nothing instead of failing. splitWords first scans
 * the bytes: pure ASCII is cut in place, while anything else goes through decodeUtf8 and
 * isWordSeparator and is encoded again word by word. readInt, readDouble and wordReadsTrue share
 * one start (isLeadingSpace, then an optional sign), while readInt64 skips only blanks and tabs.
 * The three percent decoders share one routine, whose strict flag decides whether a broken escape
 * fails the word or is kept.
 */
#include "engine/protocol/MessageWords.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>

namespace tolvane {

bool isWordSeparator(char32_t c) {
  switch (c) {
    case 0x0009:  // tab
    case 0x0020:
    case 0x00A0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range U+2000 to U+200A covers the run of sized spaces in one test instead of eleven
      // cases.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::optional<Words> splitWords(std::string_view bytes) {
  // Fast path: pure ASCII needs no decoding; separators are then tab and space only.
  bool ascii = true;
  // Every non-ASCII separator is at or above U+00A0, so in pure ASCII only space and tab can
  // separate, and no decoding is needed.
  for (char c : bytes)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  Words words;
  if (ascii) {
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == ' ' || bytes[i] == '\t') {
        // Each separator closes a word even when it is empty: "a  b" gives "a", "" and "b".
        words.emplace_back(bytes.substr(start, i - start));
        start = i + 1;
      }
    }
    // The last word is pushed after the loop, so empty input gives one empty word and a trailing
    // separator gives an empty last word.
    words.emplace_back(bytes.substr(start));
    return words;
  }
  auto text = decodeUtf8(bytes);
  // Invalid UTF-8 fails the whole message rather than cutting it at a guess.
  if (!text) return std::nullopt;
  std::u32string current;
  for (char32_t c : *text) {
    if (isWordSeparator(c)) {
      words.push_back(encodeUtf8(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // As on the ASCII path, the final word is always pushed.
  words.push_back(encodeUtf8(current));
  return words;
}

namespace {
bool isLeadingSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

int32_t readInt(std::string_view word) {
  size_t i = 0;
  while (i < word.size() && isLeadingSpace(word[i])) ++i;
  bool negative = false;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) negative = word[i++] == '-';
  int64_t value = 0;
  bool any = false;
  // Once the value reaches 2^40 it stays far above the 32-bit range, so further digits are skipped
  // and the int64 cannot overflow. The clamp below then gives "-99999999999" as INT32_MIN.
  constexpr int64_t kLimit = int64_t{1} << 40;  // past the 32-bit range: stop growing
  while (i < word.size() && word[i] >= '0' && word[i] <= '9') {
    any = true;
    if (value < kLimit) value = value * 10 + (word[i] - '0');
    ++i;
  }
  // No digits after the optional sign reads 0: "", "-" and "abc" all give 0, and " 12abc" gives
  // 12.
  if (!any) return 0;
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

double readDouble(std::string_view word) {
  size_t i = 0;
  while (i < word.size() && isLeadingSpace(word[i])) ++i;
  size_t start = i;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
  size_t digits = 0;
  while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i, ++digits;
  if (i < word.size() && word[i] == '.') {
    ++i;
    while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i, ++digits;
  }
  // A lone sign or "." has no digits and reads 0. ".5" counts one digit and reads 0.5.
  if (digits == 0) return 0.0;
  if (i < word.size() && (word[i] == 'e' || word[i] == 'E')) {
    size_t e = i + 1;
    if (e < word.size() && (word[e] == '+' || word[e] == '-')) ++e;
    // The exponent counts only when digits follow it, so "1e" and "1e+" end before the 'e' and
    // read 1.
    if (e < word.size() && word[e] >= '0' && word[e] <= '9') {
      while (e < word.size() && word[e] >= '0' && word[e] <= '9') ++e;
      i = e;
    }
  }
  // from_chars takes no leading '+'.
  const char* first = word.data() + start;
  if (*first == '+') ++first;
  double value = 0.0;
  // from_chars parses exactly the prefix scanned above. "1e999" comes back out of range and reads
  // 0.
  auto [ptr, ec] = std::from_chars(first, word.data() + i, value);
  if (ec == std::errc::result_out_of_range) return 0.0;
  if (ec != std::errc() || !std::isfinite(value)) return 0.0;
  return value;
}

bool wordReadsTrue(std::string_view word) {
  size_t i = 0;
  while (i < word.size() && isLeadingSpace(word[i])) ++i;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
  while (i < word.size() && word[i] == '0') ++i;
  // All zeros, a bare sign or an empty word is false: "0", "-00" and "" are false, while "007",
  // "-1", "yes" and "True" are true.
  if (i == word.size()) return false;
  char c = word[i];
  return (c >= '1' && c <= '9') || c == 'Y' || c == 'y' || c == 'T' || c == 't';
}

float readFloatWord(std::string_view word) {
  double value = readDouble(word);
  // The negated comparison also turns NaN into 0. "1e300" is a finite double but exceeds FLT_MAX,
  // so it reads 0 rather than infinity.
  if (!(std::fabs(value) <= static_cast<double>(FLT_MAX))) return 0.0f;
  return static_cast<float>(value);
}

int64_t readInt64(std::string_view word) {
  size_t i = 0;
  while (i < word.size() && (word[i] == ' ' || word[i] == '\t')) ++i;
  if (i < word.size() && word[i] == '+') ++i;
  int64_t value = 0;
  // from_chars takes its own '-' and stops at the first non-digit, so "12abc" reads 12. An
  // out-of-range number sets an error and reads 0.
  auto [end, error] = std::from_chars(word.data() + i, word.data() + word.size(), value);
  (void)end;
  return error == std::errc() ? value : 0;
}

const std::string& wordAt(const Words& words, size_t i) {
  // A function-local static, so the returned reference stays valid after the call.
  static const std::string kEmpty;
  return i < words.size() ? words[i] : kEmpty;
}

std::string wordForLog(std::string_view word) {
  return word.size() <= 64 ? std::string(word) : std::string(word.substr(0, 64)) + "...";
}

uint64_t getTimeFromTag(std::string_view low, std::string_view high) {
  auto lo = static_cast<uint32_t>(readInt(low));
  auto hi = static_cast<uint32_t>(readInt(high));
  // Each half keeps its two's-complement bits: low "-1" and high "1" give 0x1FFFFFFFF.
  return static_cast<uint64_t>(lo) | (static_cast<uint64_t>(hi) << 32);
}

std::string joinWords(const Words& words, size_t first, size_t last) {
  std::string out;
  // Bounded by the word count too, so a `last` past the end is cut short, and first >= last gives
  // an empty string.
  for (size_t i = first; i < last && i < words.size(); ++i) {
    if (i > first) out.push_back(' ');
    out += words[i];
  }
  return out;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes escapes; with `strict` a broken escape fails the whole word, else it stays as it is.
std::optional<std::string> decodeEscapes(std::string_view word, bool strict) {
  std::string out;
  out.reserve(word.size());
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '%') {
      out.push_back(word[i]);
      continue;
    }
    // An escape needs two hex digits after the '%': "%41" becomes "A", while "%4" at the end or
    // "%zz" is broken.
    if (i + 2 < word.size() && hexValue(word[i + 1]) >= 0 && hexValue(word[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(word[i + 1]) * 16 + hexValue(word[i + 2])));
      i += 2;
    } else if (strict) {
      return std::nullopt;
    } else {
      // In lenient mode only the '%' is copied; the following characters go through the loop as
      // plain bytes.
      out.push_back(word[i]);
    }
  }
  return out;
}
}  // namespace

// The lenient decode never returns nothing, so the dereference always has a value.
std::string percentDecode(std::string_view word) { return *decodeEscapes(word, false); }

std::optional<std::string> percentDecodeStrict(std::string_view word) { return decodeEscapes(word, true); }

std::optional<std::string> percentDecodeStrictUtf8(std::string_view word) {
  auto out = decodeEscapes(word, true);
  // Hex escapes can produce any byte, so the UTF-8 check runs on the decoded bytes, not on the
  // word.
  if (!out || !isValidUtf8(*out)) return std::nullopt;
  return out;
}

std::string percentEncodeFragment(std::string_view text) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/?";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // Case by case instead of isalnum, so the locale cannot change which bytes pass.
    bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                 kAllowed.find(c) != std::string_view::npos;
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // Each byte becomes '%' and two upper-case hex digits: "a b" gives "a%20b" and "#" gives
      // "%23".
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

}  // namespace tolvane
