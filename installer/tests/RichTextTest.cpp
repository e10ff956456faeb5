/*
 * Checks that plainTextOfRtf reduces RTF to UTF-8 text without header, info or starred groups, and
 * gives no value for non-RTF input or unbalanced braces.
 */
#include <gtest/gtest.h>

#include "installer/RichText.h"

namespace tolvane::installer {
namespace {

TEST(RichText, PlainText) {
  struct Case {
    std::string rtf;
    std::optional<std::string> text;
  };
  // In the bold case the first space after \b0 only ends the control word, so the two spaces leave
  // one.
  const Case cases[] = {
      {R"({\rtf1\ansi\deff0{\fonttbl{\f0 Helvetica;}}{\colortbl;\red0\green0\blue0;}\f0\fs24 END USER\par Licence\line two\tab x})",
       "END USER\nLicence\ntwo\tx"},
      {R"({\rtf1 caf\'e9 \{braces\} back\\slash})", "caf\xc3\xa9 {braces} back\\slash"},
      {R"({\rtf1\uc1 \u8364?uro \u-4064?})", "\xe2\x82\xac" "uro \xef\x80\xa0"},
      {R"({\rtf1{\*\generator Writer;}{\info{\title T}}Body})", "Body"},
      {R"({\rtf1\b bold\b0  normal})", "bold normal"},
      {"plain text", std::nullopt},
      {R"({\rtf1 unbalanced)", std::nullopt},
      {R"({\rtf1 x}})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(plainTextOfRtf(c.rtf), c.text) << c.rtf;
}

}  // namespace
}  // namespace tolvane::installer
