#pragma once

namespace vantrel::node {

// Starts one transaction processor per configured chain, in the order of the settings'
// chain ids, each on a thread of its own; with VANTREL_SEALING=lease each also keeps the
// chain's sealing lease and runs its passes only while this node holds it; with
// VANTREL_SEALING=off starts none. Returns once all of them run; any failure is a fatal
// error.
void startTransactionProcessor();

}  // namespace vantrel::node
