/*
 * Counts failed store operations in one metric family, labelled by the operation's name and a kind
 * derived from the error.
 */
#include "pkg/repos/datastore/mongodb/store_errors.hpp"

#include "pkg/metrics/node_registry.hpp"
#include "pkg/repos/interfaces.hpp"

namespace vantrel::mongodb {

namespace {

std::string_view KindOf(const Error& err) {
  // The first match wins, so an error that is both a duplicate key and transient counts as
  // "duplicate_key".
  if (err.Is(repos::ErrDuplicateKey())) return "duplicate_key";
  if (err.Is(repos::ErrTransient())) return "transient";
  return "other";
}

metrics::Family<metrics::Counter>& storeErrors() {
  // The static registers the family once, even when several threads arrive together.
  static metrics::Family<metrics::Counter>& errors = metrics::NodeRegistry().NewCounterFamily(
      "vantrel_store_errors_total", "Failed store operations, by operation and kind of failure.",
      {"operation", "kind"});
  return errors;
}

// Registered at start-up, so that the family is there before the first failure.
[[maybe_unused]] metrics::Family<metrics::Counter>& storeErrorsAtStart = storeErrors();

}  // namespace

void CountStoreError(std::string_view operation, const Error& err) {
  storeErrors().WithLabelValues({operation, KindOf(err)}).Inc();
}

}  // namespace vantrel::mongodb
