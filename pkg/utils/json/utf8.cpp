/*
 * Checks and repairs UTF-8 by walking the text one sequence at a time. One length function judges
 * every non-ASCII sequence, so the check and the replacement agree on what is valid; MakeValidUtf8
 * rebuilds the text only when the check fails.
 */
#include "pkg/utils/json/utf8.hpp"

namespace vantrel::json {

// `i` must be below text.size(), since the first byte is read without a bounds check.
size_t ValidUtf8Length(std::string_view text, size_t i) {
  const auto byteAt = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byteAt(i);
  if (b0 < 0x80) return 1;
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only begin overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  if (byteAt(i + 1) < lo || byteAt(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (byteAt(i + k) < 0x80 || byteAt(i + k) > 0xBF) return 0;
  }
  return len;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = ValidUtf8Length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the bytes E2 82 41 give two U+FFFD and then "A".
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = ValidUtf8Length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string MakeValidUtf8(std::string text) {
  if (IsValidUtf8(text)) return text;
  return ReplaceInvalidUtf8(text);
}

}  // namespace vantrel::json
