#pragma once

// The command being run and the reading of its arguments, with MongoDB's answers to an
// argument of the wrong type.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/devstore/command_error.hpp"
#include "tools/devstore/document.hpp"
#include "tools/devstore/query.hpp"
#include "tools/devstore/values.hpp"
#include "tools/devstore/wire.hpp"

namespace vantrel::devstore {

struct RunnerState;

// The most statements a write command may carry, as hello announces it.
constexpr std::int32_t kMaxWriteBatch = 100000;

// One command of a request: its body, name and database, and the connection it came on.
struct Call {
  const Request& request;
  const bson_t* body;
  std::string name;
  std::string db;
  std::uint64_t connection;
  RunnerState& state;
};

// The field `key` of `doc`; nullopt when absent.
[[nodiscard]] std::optional<bson_iter_t> Field(const bson_t* doc, const char* key);

// The UTF-8 value `it` points at (the caller has checked its type).
[[nodiscard]] std::string StringOf(const bson_iter_t& it);

// TypeMismatch naming `command`.`field`, the type it has and the one `expected`.
[[nodiscard]] CommandError WrongType(std::string_view command, std::string_view field, const bson_iter_t& it,
                                     std::string_view expected);

// A sub-document field of the body: nullopt when absent or null; TypeMismatch for
// anything but a document.
[[nodiscard]] Outcome<std::optional<DocSpan>> DocumentField(const Call& call, const char* key);

// An integer field of the body; `fallback` when absent or null; TypeMismatch when not a
// number.
[[nodiscard]] Outcome<std::int64_t> IntegerField(const Call& call, const char* key, std::int64_t fallback);

// A field of the body read as MongoDB reads a flag; `fallback` when absent.
[[nodiscard]] bool BoolField(const Call& call, const char* key, bool fallback);

// The collection a command names in its first field; InvalidNamespace when it is not a
// string or not a valid name.
[[nodiscard]] Outcome<std::string> CollectionArgument(const Call& call);

// The documents of a write command: a kind-1 section or an array in the body. Refuses an
// element that is not a document and more than kMaxWriteBatch of them.
[[nodiscard]] Outcome<std::vector<DocSpan>> DocumentList(const Call& call, const char* key);

// The filter in the body's field `key`: every document when absent; the parse error of a
// filter the store refuses.
[[nodiscard]] Outcome<Filter> FilterArgument(const Call& call, const char* key);

}  // namespace vantrel::devstore
