#pragma once

#include <cstddef>
#include <string_view>

#include "pkg/utils/json/value.hpp"

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF): the texts the
// canonical writer must pass through unchanged.
inline bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

// True when every string and every object key inside `v` is strict UTF-8.
inline bool AllTextIsValidUtf8(const vantrel::json::Value& v) {
  if (v.IsString()) return IsValidUtf8(v.AsString());
  if (v.IsArray()) {
    for (const auto& item : v.AsArray()) {
      if (!AllTextIsValidUtf8(item)) return false;
    }
  }
  if (v.IsObject()) {
    for (const auto& [key, member] : v.AsObject()) {
      if (!IsValidUtf8(key) || !AllTextIsValidUtf8(member)) return false;
    }
  }
  return true;
}
