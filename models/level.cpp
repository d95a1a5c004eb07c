/*
 * Two constant lookup tables, created on first call, map level numbers to text and back; String()
 * reads the first.
 */
#include "models/level.hpp"

#include "pkg/errors/errors.hpp"

namespace vantrel::models {

const std::map<uint8_t, std::string>& lvlStr() {
  static const std::map<uint8_t, std::string> table{{1, "1"}, {2, "2"}, {3, "3"}, {4, "4"}, {5, "5"}};
  return table;
}

const std::map<std::string, uint8_t>& strLvl() {
  static const std::map<std::string, uint8_t> table{{"1", 1}, {"2", 2}, {"3", 3}, {"4", 4}, {"5", 5}};
  return table;
}

namespace {
// Built during static initialisation, before main and before any request.
[[maybe_unused]] const bool tablesBuilt = (lvlStr(), strLvl(), true);
}  // namespace

std::string Level::String() const {
  auto it = lvlStr().find(value);
  // A default Level holds 0, which has no entry, so it throws here; level 3 gives "3".
  if (it == lvlStr().end()) throw errors::ErrInvalidLevel();
  return it->second;
}

}  // namespace vantrel::models
