/*
 * Tests for the message word readers: splitting a message into words on space characters, the
 * lenient integer, decimal and flag readers, time tags built from two words, percent decoding, the
 * switch reading, the strict 64-bit reading, word-count rules and optional words. Most tests are a
 * table of inputs and expected results, checked in a loop that puts the input in the failure
 * message. The cases pin the edges where the readers differ from one another, such as "-1", "yes",
 * overflow and broken escapes.
 */
#include "engine/protocol/MessageWords.h"

#include <gtest/gtest.h>

#include <limits>

namespace tolvane {
namespace {

// A text and its expected split. nullopt means the whole text is refused as invalid UTF-8.
struct SplitCase {
  std::string text;
  std::optional<Words> words;
};

// Every separator makes a cut, so double blanks and blanks at either end give empty words, and an
// empty text gives one empty word. Tabs and Unicode space characters split, but line breaks and
// the zero-width space do not. A text with any bad sequence (a bad byte, an overlong form, a
// surrogate, a cut sequence, a code point too big) gives nullopt rather than a partial split.
TEST(MessageWords, SplitKeepsEveryCut) {
  const SplitCase cases[] = {
      {"/global checkconnection", Words{"/global", "checkconnection"}},
      {"a  b", Words{"a", "", "b"}},
      {" a", Words{"", "a"}},
      {"a ", Words{"a", ""}},
      {"", Words{""}},
      {"a\tb", Words{"a", "b"}},
      {"a\nb c", Words{"a\nb", "c"}},                       // line breaks are not separators
      {"a\r\nb", Words{"a\r\nb"}},
      {"a\xC2\xA0" "b", Words{"a", "b"}},                   // no-break space
      {"a\xE2\x80\x83" "b\xE3\x80\x80" "c", Words{"a", "b", "c"}},  // em space, ideographic space
      {"caf\xC3\xA9 \xE2\x82\xAC", Words{"caf\xC3\xA9", "\xE2\x82\xAC"}},
      {"a\xE2\x80\x8B" "b", Words{"a\xE2\x80\x8B" "b"}},    // zero-width space is not Zs
      {"bad \xFF", std::nullopt},
      {"overlong \xC0\xAF", std::nullopt},
      {"surrogate \xED\xA0\x80", std::nullopt},
      {"cut \xE2\x82", std::nullopt},
      {"too big \xF4\x90\x80\x80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(splitWords(c.text), c.words) << "text: " << c.text;
}

// readInt skips leading blanks, takes an optional sign, then reads digits up to the first
// non-digit, so "3.9" gives 3 and "0x10" gives 0. A word with no digits gives 0. Values outside
// int32 clamp to its limits, so "2147483648" gives the maximum rather than wrapping.
TEST(MessageWords, LenientIntegers) {
  const std::pair<const char*, int32_t> cases[] = {
      {"42", 42},           {"  -7", -7},         {"+3x", 3},      {"12abc", 12},
      {"abc", 0},           {"", 0},              {"-", 0},        {"3.9", 3},
      {"2147483647", std::numeric_limits<int32_t>::max()},
      {"2147483648", std::numeric_limits<int32_t>::max()},
      {"-2147483649", std::numeric_limits<int32_t>::min()},
      {"99999999999999999999999999999", std::numeric_limits<int32_t>::max()},
      {"nan", 0},           {"inf", 0},           {"0x10", 0},
  };
  for (auto [word, value] : cases) EXPECT_EQ(readInt(word), value) << word;
}

// readDouble reads the longest decimal prefix: "3e" gives 3 and "1,5" gives 1. Anything that would
// read non-finite (nan, inf, an overflow such as 1e999) gives 0, and so does a hex float.
TEST(MessageWords, LenientDecimalsNeverGiveNonFiniteValues) {
  const std::pair<const char*, double> cases[] = {
      {"0.5", 0.5},   {"-1", -1.0},    {" 2.5e2", 250.0}, {".25", 0.25},  {"1.", 1.0},
      {"3e", 3.0},    {"1e+2x", 100.0}, {"+4", 4.0},      {"abc", 0.0},   {"", 0.0},
      {"nan", 0.0},   {"inf", 0.0},    {"-inf", 0.0},     {"1e999", 0.0}, {"-1e999", 0.0},
      {"0x1p3", 0.0}, {"1,5", 1.0},
  };
  for (auto [word, value] : cases) EXPECT_DOUBLE_EQ(readDouble(word), value) << word;
}

// A flag is on only when its word reads as a number above zero, so "-1" and "yes" are off.
TEST(MessageWords, FlagsAreOnAboveZero) {
  EXPECT_TRUE(readFlag("1"));
  EXPECT_TRUE(readFlag("7"));
  EXPECT_FALSE(readFlag("0"));
  EXPECT_FALSE(readFlag("-1"));
  EXPECT_FALSE(readFlag("yes"));
}

// The low word fills bits 0 to 31 and the high word is shifted into bits 32 to 63. Each word is
// read as a clamped signed 32-bit value and then taken as its unsigned bit pattern, so "-1" gives
// 0xFFFFFFFF. "4294967296" clamps to 2147483647 first, so it never wraps to 0.
TEST(MessageWords, TimeTags) {
  struct Case {
    const char* low;
    const char* high;
    uint64_t value;
  };
  const Case cases[] = {
      {"1", "0", 1},
      {"-1", "0", 4294967295ull},
      {"0", "1", 4294967296ull},
      {"-1", "-1", std::numeric_limits<uint64_t>::max()},
      {"5", "x", 5},
      {"5", "1", (1ull << 32) | 5},
      {"5", "2", (2ull << 32) | 5},
      {"-2147483648", "0", 0x80000000ull},
      {"2147483647", "0", 0x7fffffffull},
      {"abc", "", 0},
      {"12abc", " 3", (3ull << 32) | 12},
      {"4294967296", "0", 0x7fffffffull},
      {"99999999999", "0", 2147483647ull},  // clamped to the signed 32-bit range first
  };
  for (const auto& c : cases) EXPECT_EQ(getTimeFromTag(c.low, c.high), c.value) << c.low << " " << c.high;
}

// The lenient decoder copies a broken escape as written. The strict one refuses the whole text
// when any escape is broken or has a non-hex digit.
TEST(MessageWords, PercentDecodingLeavesBrokenEscapes) {
  EXPECT_EQ(percentDecode("%2Fhome%2Fme%20x.mov"), "/home/me x.mov");
  EXPECT_EQ(percentDecode("100%"), "100%");
  EXPECT_EQ(percentDecode("%zz%4"), "%zz%4");
  EXPECT_EQ(percentDecodeStrict("a%20b"), "a b");
  EXPECT_EQ(percentDecodeStrict("a%2"), std::nullopt);
  EXPECT_EQ(percentDecodeStrict("%G0"), std::nullopt);
}

// The switch reading of the effect chains and the output device: digits 1-9 and Y/T after an
// optional sign and leading zeros; differs from readFlag on "-1" and "yes".
TEST(MessageWords, SwitchWordsAndFlagsDiffer) {
  struct Case {
    const char* word;
    bool switchOn;
    bool flagOn;
  };
  // "- 1" is off because the blank breaks the sign from the digit. "0.5" is off because, after the
  // leading zero, the '.' is not 1-9, and readInt reads it as 0.
  const Case cases[] = {
      {"1", true, true},   {"-1", true, false},  {"yes", true, false}, {"True", true, false},
      {"0", false, false}, {"007", true, true},  {" +2", true, true},  {"on", false, false},
      {"", false, false},  {"- 1", false, false}, {"0.5", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wordReadsTrue(c.word), c.switchOn) << '"' << c.word << '"';
    EXPECT_EQ(readFlag(c.word), c.flagOn) << '"' << c.word << '"';
  }
}

// The strict 64-bit reading: not clamped, 0 out of range, and only blanks and tabs before it.
TEST(MessageWords, Int64WordsAreStrict) {
  // Unlike readInt, an out-of-range word gives 0 here, and a line break before the number gives 0.
  const std::pair<const char*, int64_t> cases[] = {
      {"3", 3},
      {" \t-2", -2},
      {"+7x", 7},
      {"+-5", -5},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", 0},
      {"\n4", 0},
      {"abc", 0},
      {"", 0},
  };
  for (auto [word, value] : cases) EXPECT_EQ(readInt64(word), value) << '"' << word << '"';
}

// exactly(3, 5) fits 5 but not 4, so its two counts are alternatives, not a range. atLeast has no
// upper bound. exactly(-1) does not fit even 0 words.
TEST(MessageWords, WordCountsOfKeys) {
  struct Case {
    WordCount count;
    size_t words;
    bool fits;
  };
  const Case cases[] = {
      {WordCount::exactly(3), 3, true},       {WordCount::exactly(3), 4, false},
      {WordCount::exactly(3, 5), 5, true},    {WordCount::exactly(3, 5), 4, false},
      {WordCount::atLeast(4), 4, true},       {WordCount::atLeast(4), 3, false},
      {WordCount::atLeast(4), 100, true},     {WordCount::any(), 0, true},
      {WordCount::exactly(0), 0, true},       {WordCount::exactly(-1), 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.count.fits(c.words), c.fits) << c.count.n << " " << c.words;
}

// wordAt past the end gives an empty word instead of failing. wordForLog keeps up to 64 bytes and
// cuts a longer word to 64 bytes plus "...".
TEST(MessageWords, OptionalWordsAndLogWords) {
  const Words words{"/device1", "x"};
  EXPECT_EQ(wordAt(words, 1), "x");
  EXPECT_EQ(wordAt(words, 2), "");
  EXPECT_EQ(wordForLog(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(wordForLog(std::string(65, 'a')), std::string(64, 'a') + "...");
}

// Escapes are decoded strictly first, then the decoded bytes must form valid UTF-8. A failure at
// either step gives nullopt.
TEST(MessageWords, StrictUtf8DecodingWantsTextAfterDecoding) {
  EXPECT_EQ(percentDecodeStrictUtf8("ISF%20dir/caf%C3%A9.fs"), "ISF dir/caf\xC3\xA9.fs");
  EXPECT_EQ(percentDecodeStrictUtf8("bad%FF"), std::nullopt);   // decodes, but not UTF-8
  EXPECT_EQ(percentDecodeStrictUtf8("cut%C3"), std::nullopt);
  EXPECT_EQ(percentDecodeStrictUtf8("broken%2"), std::nullopt);  // a broken escape
}

}  // namespace
}  // namespace tolvane
