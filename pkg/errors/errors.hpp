#pragma once

#include "pkg/errors/error.hpp"

// The shared error values. Each is one instance, returned unwrapped, so callers
// compare a returned error with them by identity (err == ErrInvalidTxnTag, or Is()).
namespace vantrel::errors {

const Error& ErrInvalidLevel();
const Error& ErrInvalidRequestJson();
const Error& ErrInvalidTxnPayload();
const Error& ErrInvalidTxnTag();
const Error& ErrInvalidTxnType();

}  // namespace vantrel::errors
