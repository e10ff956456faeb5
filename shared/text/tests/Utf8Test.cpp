/*
 * Runs every row of a table of byte strings through validation, decoding and encoding, and checks
 * that the three agree. Validation must succeed exactly when code points are listed, decoding must
 * yield those code points or nothing, and encoding the code points must give back the original
 * bytes. Each row becomes its own named test.
 */
#include "shared/text/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

using namespace std::string_literals;

// Each case: bytes and, when they are well-formed, the code points they carry.
struct Utf8Case {
  const char* name;
  std::string bytes;
  std::optional<std::u32string> codePoints;
};

// Each malformed row breaks one rule: a bad lead byte, a lone continuation, truncation, a wrong
// continuation, an overlong form of each length, a surrogate, or a value past U+10FFFF. The s
// suffix keeps the embedded NUL in both strings.
const Utf8Case kCases[] = {
    {"empty", "", U""},
    {"ascii", "plain", U"plain"},
    {"nul_is_a_character", "nul\0inside"s, U"nul\0inside"s},
    {"one_of_each_length", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb9", U"\u00e9\u20ac\U0001F3B9"},
    {"edges_of_each_length", "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
     U"\u0080\u07ff\u0800\uffff\U00010000\U0010FFFF"},
    {"no_lead_byte", "\xff", std::nullopt},
    {"stray_continuation", "\x80", std::nullopt},
    {"truncated_two_bytes", "\xc3", std::nullopt},
    {"truncated_four_bytes", "a\xf0\x9f\x8e", std::nullopt},
    {"continuation_missing", "\xe2\x28\xa1", std::nullopt},
    {"overlong_two_bytes", "\xc0\xaf", std::nullopt},
    {"overlong_three_bytes", "\xe0\x80\xaf", std::nullopt},
    {"overlong_four_bytes", "\xf0\x80\x80\xaf", std::nullopt},
    {"surrogate", "\xed\xa0\x80", std::nullopt},
    {"above_U_10FFFF", "\xf4\x90\x80\x80", std::nullopt},
};

class Utf8Rules : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Rules, ValidationAndDecodingAgree) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(isValidUtf8(c.bytes), c.codePoints.has_value());
  EXPECT_EQ(decodeUtf8(c.bytes), c.codePoints);
  // Encoding gives back the very bytes of every well-formed case.
  if (c.codePoints) {
    EXPECT_EQ(encodeUtf8(*c.codePoints), c.bytes);
  }
}

// The row name becomes the test name, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Utf8, Utf8Rules, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane
