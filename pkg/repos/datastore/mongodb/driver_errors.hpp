#pragma once

// What a failure of the driver or the server is: the node's error with the driver's or
// the server's text, marked duplicate key or transient where it is one. Included only by
// this folder's .cpp files: it brings the C driver's header.
#include <mongoc/mongoc.h>

#include <expected>

#include "pkg/errors/error.hpp"

namespace vantrel::mongodb {

// Whether a driver error (with its reply, which may be null) is the server's duplicate-key
// answer, by code: the error's own, or that of the reply's first write error.
[[nodiscard]] bool IsDuplicateKey(const bson_error_t& error, const bson_t* reply);

// The driver's or the server's text, marked with the kind of failure it is, if any.
[[nodiscard]] std::unexpected<Error> driverFailure(const bson_error_t& error, const bson_t* reply = nullptr);

// A cursor's error with the server's reply, if it had one.
[[nodiscard]] std::unexpected<Error> cursorFailure(mongoc_cursor_t* cursor, const bson_error_t& error);

}  // namespace vantrel::mongodb
