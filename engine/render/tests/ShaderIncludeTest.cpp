// Build-time expansion of `#include "Name"` lines in GLSL sources, with an in-memory reader.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/render/ShaderInclude.h"

namespace tolvane {
namespace {

// Wraps a map as a reader: a known name gives its text, any other name gives nullopt, so the tests
// need no files.
ShaderIncludeReader readerOf(std::map<std::string, std::string> files) {
  return [files = std::move(files)](const std::string& name) -> std::optional<std::string> {
    auto found = files.find(name);
    if (found == files.end()) return std::nullopt;
    return found->second;
  };
}

// Common.glsl includes Inner.glsl, and because Common has no final newline, the including line's
// own line break follows the expansion. A second include of a file already included becomes an
// empty line, even with leading spaces and a trailing comment.
TEST(ShaderIncludeTest, ExpandsIncludesInPlaceOncePerFile) {
  const auto read = readerOf({
      {"Common.glsl", "uniform float a;\n#include \"Inner.glsl\"\nfloat f() { return a; }"},
      {"Inner.glsl", "uniform float b;\n"},
  });
  struct Case {
    const char* what;
    std::string source;
    std::string expanded;
  };
  const Case cases[] = {
      {"no include passes unchanged", "#version 120\nvoid main() {}", "#version 120\nvoid main() {}"},
      {"nested include, file without final newline",
       "#version 120\n#include \"Common.glsl\"\nvoid main() {}\n",
       "#version 120\nuniform float a;\nuniform float b;\nfloat f() { return a; }\nvoid main() {}\n"},
      {"second include of a file becomes an empty line",
       "#include \"Inner.glsl\"\n  #include \"Inner.glsl\"  // again\nx\n", "uniform float b;\n\nx\n"},
      {"an include inside a comment line stays", "// #include \"Missing.glsl\"\n",
       "// #include \"Missing.glsl\"\n"},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<std::string> out = expandShaderIncludes(c.source, read, &error);
    ASSERT_TRUE(out.has_value()) << c.what << ": " << error;
    EXPECT_EQ(*out, c.expanded) << c.what;
  }
}

// Bad includes are refused with a reason: a missing file, angle brackets or an unclosed quote, a
// name with ".." or a slash, an empty name, or text after the name.
TEST(ShaderIncludeTest, RefusesBadIncludesWithAReason) {
  const auto read = readerOf({{"Self.glsl", "#include \"Self.glsl\"\nok\n"}, {"Good.glsl", "g\n"}});
  struct Case {
    const char* source;
    const char* reason;
  };
  const Case cases[] = {
      {"#include \"Missing.glsl\"\n", "cannot be read"},
      {"#include <Good.glsl>\n", "without a quoted file name"},
      {"#include \"Good.glsl\n", "without a quoted file name"},
      {"#include \"../Good.glsl\"\n", "not a plain file name"},
      {"#include \"sub/Good.glsl\"\n", "not a plain file name"},
      {"#include \"\"\n", "not a plain file name"},
      {"#include \"Good.glsl\" trailing\n", "text after"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(expandShaderIncludes(c.source, read, &error).has_value()) << c.source;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.source << ": " << error;
  }
  // A file that includes itself goes in once.
  EXPECT_EQ(expandShaderIncludes("#include \"Self.glsl\"\n", read), "\nok\n");
}

}  // namespace
}  // namespace tolvane
