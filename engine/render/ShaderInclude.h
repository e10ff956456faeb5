#pragma once
// Build-time include expansion for the engine's GLSL sources, used by the shader encryption tool
// before a source becomes a resource (so the engine's loader never sees an include).
//
// A line whose first word is `#include` followed by a quoted plain file name ("BlendMode.glsl")
// is replaced by that file's text, itself expanded the same way. Each file goes in at most once
// per expansion (a second include of it becomes an empty line), which also stops cycles.
// Failures (a name that is not a plain file name, a file the reader cannot give, a malformed
// include line) return nullopt with the reason in *error. Pure apart from the reader.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// Gives the text of an include file by name, or nullopt when there is none.
using ShaderIncludeReader = std::function<std::optional<std::string>(const std::string& name)>;

std::optional<std::string> expandShaderIncludes(std::string_view source, const ShaderIncludeReader& read,
                                                std::string* error = nullptr);

}  // namespace tolvane
