#pragma once
// A PNG file of one colour: the ISF-source picture of a track handler. Rows are compressed one by
// one as they are made, so a large picture never needs its whole raw size in memory.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tolvane {

// 8-bit RGBA, non-interlaced. Nothing for a side below 1 or when compression fails.
std::optional<std::string> encodeSolidPng(int64_t width, int64_t height, std::array<uint8_t, 4> rgba);

}  // namespace tolvane
