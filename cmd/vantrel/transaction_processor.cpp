#include "cmd/vantrel/transaction_processor.hpp"

#include "pkg/errors/fatal.hpp"

namespace vantrel::node {

void startTransactionProcessor() {
  Fatal(
      "cannot start the transaction processors: this vantrel build has no chain storage yet, "
      "so it cannot serve any chain; build a vantrel that includes the MongoDB stores");
}

}  // namespace vantrel::node
