#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vantrel::models {

// A chain level, 1 to 5.
struct Level {
  uint8_t value = 0;

  // "1" to "5". Any other value throws the shared error ErrInvalidLevel
  // (as vantrel::Error); nothing in a request catches it but the recoverer.
  [[nodiscard]] std::string String() const;
  [[nodiscard]] int64_t Int() const { return value; }

  friend bool operator==(Level a, Level b) { return a.value == b.value; }
};

// The two fixed tables, built before any other code of ours runs.
const std::map<uint8_t, std::string>& lvlStr();
const std::map<std::string, uint8_t>& strLvl();

}  // namespace vantrel::models
