#pragma once

#include <map>
#include <string>

#include "cmd/vantrel/settings.hpp"

namespace vantrel::node {

// An environment holding exactly `vars`, for ReadSettings.
inline EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

}  // namespace vantrel::node
