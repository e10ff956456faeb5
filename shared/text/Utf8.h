#pragma once
// UTF-8 for every program of the tree (the engine's pipe protocol and shader resources, the set
// tool's files): strict validation, decoding and encoding. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// True when the bytes are well-formed UTF-8: no stray or missing continuation bytes, no overlong
// forms, no surrogates, nothing above U+10FFFF. NUL bytes are characters like any other.
bool isValidUtf8(std::string_view bytes);

// The code points of well-formed UTF-8 (the same rules); nothing when the bytes are not.
std::optional<std::u32string> decodeUtf8(std::string_view bytes);

// The UTF-8 bytes of code points (each at most U+10FFFF).
std::string encodeUtf8(std::u32string_view text);

}  // namespace tolvane
