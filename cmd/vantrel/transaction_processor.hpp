#pragma once

namespace vantrel::node {

// Starts one transaction processor per configured chain, in the order of the settings'
// chain ids, each on a thread of its own. Returns once all of them run; any failure is
// a fatal error.
void startTransactionProcessor();

}  // namespace vantrel::node
