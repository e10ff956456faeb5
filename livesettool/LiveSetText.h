#pragma once
// Text helpers for Live's XML files and the upgrade table: the newline and white-space
// character sets the tool splits on, and line splitting and joining.
// Pure functions on UTF-8 bytes; callable from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::livesettool {

// Length in bytes of the newline character that starts at text[i], 0 when there is none.
// Newlines: line feed, vertical tab, form feed, carriage return (U+000A..U+000D), next line
// (U+0085), line separator (U+2028) and paragraph separator (U+2029).
size_t newlineLength(std::string_view text, size_t i);

// Length in bytes of the white-space character that starts at text[i], 0 when there is none.
// White space: tab and the Unicode space separators (space, no-break space, U+1680,
// U+2000..U+200A, U+202F, U+205F, U+3000).
size_t whitespaceLength(std::string_view text, size_t i);

// Splits at every newline character; each one separates, so "\r\n" gives an empty line
// between its two characters and a trailing newline gives a final empty line.
// The views point into `text`.
std::vector<std::string_view> splitLines(std::string_view text);

// True when `text` contains `substring` (exact, case-sensitive). An empty substring is
// never found.
bool find(std::string_view text, std::string_view substring);

// Escapes &, <, > and " for use inside an XML attribute value.
std::string xmlEscape(std::string_view text);

}  // namespace tolvane::livesettool
