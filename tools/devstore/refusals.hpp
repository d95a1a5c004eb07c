#pragma once

// Requests the dev store cannot carry out faithfully. Each check fails with an error that
// names the dev store, so that a client is never told a request succeeded when the store
// dropped part of it.

#include <initializer_list>
#include <string_view>

#include "tools/devstore/command_error.hpp"
#include "tools/devstore/document.hpp"

namespace vantrel::devstore {

// Multi-document transactions: a command that starts or continues one (startTransaction,
// autocommit), and commitTransaction / abortTransaction. Fails with IllegalOperation (20),
// the code a standalone server gives for a transaction it cannot run.
[[nodiscard]] Done RefuseTransaction(std::string_view command, const bson_t* body);

// A collation other than the simple (binary) one, in `doc`'s field "collation".
[[nodiscard]] Done RefuseCollation(std::string_view command, const bson_t* doc);

// Options of `command` that would change its result and that the store does not apply:
// fails on the first of `options` that `doc` sets to a true value.
[[nodiscard]] Done RefuseOptions(std::string_view command, const bson_t* doc,
                                 std::initializer_list<std::string_view> options);

// The options of `create` other than the generic arguments every command may carry: a
// view (viewOn, pipeline), a capped collection, a validator, a clustered or time-series
// collection and the like are refused; capped: false and the simple collation pass.
[[nodiscard]] Done RefuseCreateOptions(const bson_t* body);

// An update statement's arrayFilters (an empty list passes: it filters nothing).
[[nodiscard]] Done RefuseArrayFilters(std::string_view command, const bson_t* statement);

// An update path with a part that starts with '$': the positional operators $, $[] and
// $[<identifier>], which the store does not apply, or another field name that cannot be
// stored.
[[nodiscard]] Done RefuseDollarPathPart(std::string_view path);

// The error for a message holding a document nested deeper than the store walks.
[[nodiscard]] CommandError NestingTooDeep(int maxLevels);

}  // namespace vantrel::devstore
