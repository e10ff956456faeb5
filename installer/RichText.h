#pragma once
// The plain text of a rich-text (RTF) document, for showing the licence agreement: paragraphs
// and line breaks become newlines, tabs stay, \'hh and \uN characters are decoded (code page
// 1252 bytes are taken as Latin-1), and the header groups (font and colour tables, style sheet,
// information, every "\*" group) are dropped. Nothing when the text is not RTF (it must begin
// with "{\rtf") or its groups do not balance. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::installer {

std::optional<std::string> plainTextOfRtf(std::string_view rtf);

}  // namespace tolvane::installer
