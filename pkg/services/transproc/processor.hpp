#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "models/records.hpp"
#include "pkg/context/context.hpp"
#include "pkg/crypto/crypto.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/repos/interfaces.hpp"
#include "pkg/services/transproc/pass_gate.hpp"
#include "pkg/services/transproc/seal_metrics.hpp"
#include "pkg/services/transproc/tick_loop.hpp"
#include "pkg/services/transproc/wait_group.hpp"

namespace vantrel::transproc {

// The largest document the store accepts.
inline constexpr size_t kMaxDocumentBytes = repos::kMaxDocumentBytes;
// Room kept for everything of a block document besides its transaction texts:
// keys, header, proof and BSON framing (a few hundred bytes in practice).
inline constexpr size_t kBlockEnvelopeReserve = 64 * 1024;
// The bound on a block's transaction texts, each counted with its array-element
// framing (BlockTextCost).
inline constexpr size_t kMaxBlockTextBytes = kMaxDocumentBytes - kBlockEnvelopeReserve;

// Pending transactions read per store page.
inline constexpr int64_t kPageSize = 2048;

// What the text at position `index` of a block's transaction list adds to the block
// document: type byte, decimal key and its NUL, length prefix, the text and its NUL.
[[nodiscard]] size_t BlockTextCost(size_t index, size_t textBytes);

struct ProcessorOptions {
  // Bound on the sum of BlockTextCost over one block's texts. Transactions beyond it
  // stay pending for a later pass.
  size_t MaxBlockTextBytes = kMaxBlockTextBytes;
  // Threads that sign and encode a page of transactions; 0 = one per hardware thread.
  unsigned SignThreads = 0;
  std::chrono::steady_clock::duration TickPeriod = std::chrono::seconds(5);
  // The block number of the current slot; empty = the system block clock.
  std::function<uint64_t()> BlockClock = {};
  // How long passes may keep ending on transient store failures (a failover, a dropped
  // connection) before they wrote anything; the first such failure after this time since
  // the first of the run is fatal.
  std::chrono::steady_clock::duration TransientGrace = std::chrono::minutes(1);
  // Where several nodes may seal the chain: a pass runs only within a holding of the gate,
  // and each of its writes starts only while the gate allows it. Empty: every pass writes.
  std::shared_ptr<const PassGate> Gate = {};
  // Where the passes are counted; nullptr: the node's sealing metrics (NodeSealMetrics).
  SealMetrics* Metrics = nullptr;
};

// The transactions a gated pass updates per bulk write: the gate is asked before each.
inline constexpr size_t kGatedUpdateSlice = 8192;

// Where the time of the last pass went.
struct PassTimings {
  using Duration = std::chrono::steady_clock::duration;
  Duration Collect{};         // reading, signing and encoding the pending transactions
  Duration Sign{};            // of which signing and encoding (pages are read meanwhile)
  Duration CreateBlock{};     // last block, block signature, block insert
  Duration UpdateBlockIds{};  // writing the block id into the transactions
  Duration MarkProcessed{};   // marking them processed
};

// The block producer of one chain. After Start its fields belong to its own task;
// the store bundle is shared with the chain's request tasks.
class Processor {
 public:
  Processor(models::Chain chain, crypto::PrivateKey privKey, std::shared_ptr<const repos::Repository> chainRepo,
            std::shared_ptr<WaitGroup> wg, ProcessorOptions options);
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;
  // Stops the loop (waiting for a running pass to return) and joins its task.
  ~Processor();

  // Keeps `ctx` for every store call and starts the loop on a task of its own; returns
  // at once. The first pass runs one tick period later. Call once.
  void Start(const Context& ctx);
  // Sends on `done`: the loop ends after the running pass, if any. Returns once the
  // loop has taken the message, or at once when the loop is not running.
  void Stop();
  // Asks the loop for a pass now (the chain's lease was just taken); the schedule goes on
  // from that pass. Does nothing before Start or after the loop ended. Safe to call from
  // any thread.
  void Wake();

  // One guarded pass: skipped while another runs. A failed pass ends the process
  // with the pass's error text and exit status 2. Each pass that returns is counted in
  // the chain's sealing metrics; one that stored a block logs an INFO line naming the
  // chain, the block, its transactions and the pass time.
  void processTransactions();
  // The pass itself: the first pass completes what the chain's last block holds but the
  // store has pending (reconcileWithLastBlock); then collect and sign every pending
  // transaction that fits one block, store the signed block, write the block number into
  // each transaction and mark them all processed. Stops at the first failure, leaving
  // what was written. An error that Is() repos::ErrTransient came before any write.
  [[nodiscard]] Status _processTransactions();

  // The state of the current or last pass.
  [[nodiscard]] const std::string& BlockId() const { return blockId; }
  [[nodiscard]] const std::vector<models::Transaction>& Transactions() const { return transactions; }
  [[nodiscard]] const std::vector<std::string>& SignedTxns() const { return signedTxns; }
  [[nodiscard]] const PassTimings& Timings() const { return timings; }
  // Repeats of a transaction that the last pass's pages returned more than once.
  [[nodiscard]] size_t RepeatsDropped() const { return repeatsDropped; }

 private:
  void _start();
  // Whether the failed pass ended on a transient store failure within the grace time, so
  // that the next tick may try again; starts or continues the run of such failures.
  [[nodiscard]] bool mayRetry(const Error& failure);
  // Counts a pass that returned, and logs the block it stored, if any.
  void recordPass(PassOutcome passOutcome, std::chrono::steady_clock::duration took);
  // A pass that stored its block can end before it marked the block's transactions. The
  // pending transactions that the chain's last block holds are completed as that pass
  // would have completed them (the block's id, the proofs the block's text holds,
  // processed), instead of being sealed into a second block.
  [[nodiscard]] Status reconcileWithLastBlock();
  [[nodiscard]] Status getSignedTxns();
  // The new block's number text, or std::nullopt when the chain already holds a block
  // of this slot or a later one (nothing is written then).
  [[nodiscard]] Result<std::optional<std::string>> createBlock();
  [[nodiscard]] Status updateTxnBlockId(const std::string& newBlockId);
  [[nodiscard]] Status markTxnsAsProcessed();
  // Ok when the pass's gate lets `write` start now (always without a gate); otherwise
  // notes that the gate closed before it and fails.
  [[nodiscard]] Status mayWrite(const char* write);
  // The ordered bulk update of `txns`; with a gate, in slices of kGatedUpdateSlice, each
  // begun only while the gate allows. The updates before a failing one stay applied.
  [[nodiscard]] Status updateMany(std::vector<models::Transaction>& txns, const char* write);

  // Signs each transaction of `page` and renders its stripped text, on several threads;
  // the texts come back in page order. On failure returns the error of the first
  // failing transaction in page order.
  [[nodiscard]] Result<std::vector<std::string>> signPage(std::vector<models::Transaction>& page) const;
  // Takes out of `page` the transactions this pass collected already (a page may overlap
  // the one before it when the store's order shifts) and those the store could never hold
  // sealed, which stay pending.
  void dropRepeatsAndUnsealable(std::vector<models::Transaction>& page);
  // Appends the page's transactions while they fit the block bound. False once the
  // block is full.
  bool appendWhileFits(std::vector<models::Transaction>& page, std::vector<std::string>& texts);
  // Makes room in transactions and signedTxns for as many transactions as a block of
  // texts like the first page's holds: a large pass then does not copy its lists into
  // ever larger ones as pages arrive.
  void reserveForBlock(const std::vector<std::string>& firstTexts);
  // The new block; it takes the texts out of signedTxns (createBlock puts them back).
  [[nodiscard]] models::Lvl1Block buildBlock(uint64_t number, std::string prevId, std::string prevProof);

  Context ctx = Context::Background();
  models::Chain chain;
  crypto::PrivateKey privKey;
  std::shared_ptr<const repos::Repository> chainRepo;
  std::string blockId;
  models::Time now{};
  std::vector<models::Transaction> transactions;
  std::vector<std::string> signedTxns;
  size_t blockTextBytes = 0;
  std::unordered_set<std::string> collectedIds;  // of this pass
  size_t repeatsDropped = 0;
  bool reconciled = false;
  bool linkGuarded = false;  // the store refuses a second block after the same one
  bool linkTaken = false;    // this pass's block found another after the same block
  // The chain's last block as this processor last knew it (reconciled with or stored);
  // empty for a chain without blocks.
  std::string knownLastBlockId;
  std::optional<uint64_t> holding;         // of the gate, for the current pass
  std::optional<uint64_t> reconciledIn;    // the holding of the last reconciliation
  const char* gateClosedBefore = nullptr;  // the write the last pass stopped before
  bool standbyPass = false;                // the last pass found no holding: it did nothing
  std::optional<std::chrono::steady_clock::time_point> transientSince;
  PassTimings timings;
  std::shared_ptr<WaitGroup> wg;
  std::unique_ptr<DoneQueue> done;
  bool processorRunning = false;

  ProcessorOptions options;
  // How the last pass that returned ended (set by _processTransactions).
  PassOutcome outcome = PassOutcome::Empty;
  ChainSealMetrics sealMetrics;
  std::thread task;
};

// Reads the chain's private key and makes its processor; nothing runs yet. Fails
// with "crypto.ParsePrivateKey: %s" when the key text is not a usable key.
[[nodiscard]] Result<std::unique_ptr<Processor>> NewProcessor(const models::Chain& chain,
                                                              std::shared_ptr<const repos::Repository> chainRepo,
                                                              std::shared_ptr<WaitGroup> wg,
                                                              ProcessorOptions options = {});

}  // namespace vantrel::transproc
