#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 validity as the JSON writer and the request decoder both judge it.
namespace vantrel::json {

// The length of the valid UTF-8 sequence starting at text[i], or 0 when text[i] does not
// begin one (stray continuation byte, overlong form, surrogate, above U+10FFFF, truncated).
[[nodiscard]] size_t ValidUtf8Length(std::string_view text, size_t i);

// `text` with every byte that does not begin a valid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string ReplaceInvalidUtf8(std::string_view text);

// Whether every byte of `text` belongs to a valid UTF-8 sequence.
[[nodiscard]] bool IsValidUtf8(std::string_view text);

// `text` itself when it is valid UTF-8 (its bytes are not copied), else
// ReplaceInvalidUtf8(text).
[[nodiscard]] std::string MakeValidUtf8(std::string text);

}  // namespace vantrel::json
