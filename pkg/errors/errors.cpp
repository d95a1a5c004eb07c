/*
 * Each accessor builds its error on the first call and returns that same object from then on, so
 * the node address that identity tests compare stays constant, even inside a wrapping error.
 */
#include "pkg/errors/errors.hpp"

namespace vantrel::errors {

// Function-local statics: usable from any other unit's initialiser.
const Error& ErrInvalidLevel() {
  static const Error e("invalid level");
  return e;
}
const Error& ErrInvalidRequestJson() {
  static const Error e("invalid request json");
  return e;
}
const Error& ErrInvalidTxnPayload() {
  static const Error e("invalid transaction payload");
  return e;
}
const Error& ErrInvalidTxnTag() {
  static const Error e("invalid transaction tag");
  return e;
}
const Error& ErrInvalidTxnType() {
  static const Error e("invalid transaction type");
  return e;
}

}  // namespace vantrel::errors
