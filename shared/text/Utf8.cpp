/*
 * Implements strict UTF-8 on top of one decoder, nextCodePoint, which reads a single character at
 * a position and advances past it. isValidUtf8 and decodeUtf8 both loop it over the bytes and stop
 * at the first malformed character, so they accept exactly the same inputs. encodeUtf8 goes the
 * other way, choosing 1 to 4 bytes by each code point's range.
 */
#include "shared/text/Utf8.h"

#include <cstddef>

namespace tolvane {
namespace {

// Decodes the character that starts at bytes[i] and moves i past it; nothing when the bytes
// there are not one well-formed character.
std::optional<char32_t> nextCodePoint(std::string_view bytes, size_t& i) {
  const auto lead = static_cast<unsigned char>(bytes[i]);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  size_t length;
  char32_t codePoint;
  if ((lead & 0xE0) == 0xC0) {
    // The lead byte's high bits give the length and its low bits give the top of the code point.
    length = 2, codePoint = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, codePoint = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, codePoint = lead & 0x07;
  } else {
    return std::nullopt;  // a continuation byte, or no lead byte at all
  }
  // i is below size on entry, so the subtraction cannot wrap; fewer bytes left than the length
  // means a truncated character.
  if (bytes.size() - i < length) return std::nullopt;
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(bytes[i + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC builds 0x2, then 0x82, then 0x20AC.
    codePoint = codePoint << 6 | (next & 0x3F);
  }
  // The shortest form only; surrogates and values past U+10FFFF are no characters.
  static constexpr char32_t kMinimum[5] = {0, 0, 0x80, 0x800, 0x10000};
  // kMinimum is indexed by length, so C0 AF, which decodes to 0x2F, falls below 0x80 and is
  // rejected as overlong.
  if (codePoint < kMinimum[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
    return std::nullopt;
  i += length;
  return codePoint;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size())
    if (!nextCodePoint(bytes, i)) return false;
  return true;
}

std::optional<std::u32string> decodeUtf8(std::string_view bytes) {
  std::u32string out;
  // Reserving one code point per byte covers the largest result, all-ASCII input.
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = nextCodePoint(bytes, i);
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

std::string encodeUtf8(std::u32string_view text) {
  std::string out;
  // Reserves one byte per code point, the ASCII case; longer characters grow the string.
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // U+00E9 gives 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F) = 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace tolvane
