/*
 * Expands #include lines in GLSL text recursively through a reader that the caller supplies.
 * Expander walks the source line by line and copies ordinary lines with a newline. It passes
 * directive lines to includeLine, which parses the quoted name, rejects anything but a plain name,
 * and expands the text that was read into the same output. One set of included names spans the
 * whole expansion, so repeats and cycles stop there. The first failure sets `error` and unwinds,
 * and expandShaderIncludes copies that reason out.
 */
#include "engine/render/ShaderInclude.h"

#include <set>

namespace tolvane {
namespace {

constexpr std::string_view kDirective = "#include";

// Names containing separators, quotes or NUL, and the names "." and "..", are refused, so a name
// cannot form a path.
bool isPlainIncludeName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '"' || c == '\0') return false;
  return true;
}

std::string_view trimLeft(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

struct Expander {
  const ShaderIncludeReader& read;
  std::set<std::string> included;
  std::string error;

  bool expand(std::string_view source, std::string& out) {
    while (!source.empty()) {
      // When no newline is left (npos), the final line is consumed whole; it still gets a '\n'
      // here, which expandShaderIncludes may remove.
      const size_t end = source.find('\n');
      const std::string_view line = source.substr(0, end);
      source.remove_prefix(end == std::string_view::npos ? source.size() : end + 1);
      const std::string_view rest = trimLeft(line);
      // Spaces and tabs may come before the directive; lines that do not begin with it are copied
      // through unchanged.
      if (rest.substr(0, kDirective.size()) != kDirective) {
        out.append(line);
        out.push_back('\n');
        continue;
      }
      if (!includeLine(trimLeft(rest.substr(kDirective.size())), out)) return false;
    }
    return true;
  }

  // `quoted` is what follows the directive: "Name" and nothing but white space or a comment.
  bool includeLine(std::string_view quoted, std::string& out) {
    // A name is found only when the text starts with a quote and a second quote follows; a lone
    // `"` fails.
    const size_t close = quoted.size() > 1 && quoted.front() == '"' ? quoted.find('"', 1) : std::string_view::npos;
    if (close == std::string_view::npos) {
      error = "an include line without a quoted file name";
      return false;
    }
    const std::string_view tail = trimLeft(quoted.substr(close + 1));
    // After the name, only nothing, a // comment, or a lone "\r" from a CRLF line is accepted.
    if (!tail.empty() && tail.substr(0, 2) != "//" && tail != "\r") {
      error = "text after an include's file name";
      return false;
    }
    const std::string name(quoted.substr(1, close - 1));
    if (!isPlainIncludeName(name)) {
      error = "the include \"" + name + "\" is not a plain file name";
      return false;
    }
    // A name seen before emits one empty line in place of the directive; this also ends cycles
    // such as a file that includes itself.
    if (!included.insert(name).second) {
      out.push_back('\n');
      return true;
    }
    std::optional<std::string> text = read(name);
    if (!text) {
      error = "the include \"" + name + "\" cannot be read";
      return false;
    }
    if (!expand(*text, out)) return false;
    // An included file that lacks a final newline still ends on its own line, so the next source
    // line starts fresh.
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    return true;
  }
};

}  // namespace

std::optional<std::string> expandShaderIncludes(std::string_view source, const ShaderIncludeReader& read,
                                                std::string* error) {
  Expander expander{read, {}, {}};
  std::string out;
  out.reserve(source.size());
  // Recorded before expanding, because expand always ends each line with '\n'.
  const bool endsWithNewline = source.empty() || source.back() == '\n';
  if (!expander.expand(source, out)) {
    if (error) *error = expander.error;
    return std::nullopt;
  }
  // A source without a final newline keeps it that way (sources without includes pass unchanged).
  if (!endsWithNewline && !out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tolvane
