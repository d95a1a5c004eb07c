#include "pkg/services/transproc/processor.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "models/block_clock.hpp"
#include "pkg/crypto/sign.hpp"
#include "pkg/errors/fatal.hpp"
#include "pkg/log/logger.hpp"
#include "pkg/utils/json/parser.hpp"
#include "pkg/utils/number/number.hpp"
#include "pkg/utils/parallel/parallel.hpp"
#include "pkg/utils/sync/mutex.hpp"
#include "pkg/utils/time/time.hpp"

namespace vantrel::transproc {

namespace {

constexpr std::string_view kBlockVtrn = "Block::L1::AtRest";
constexpr std::string_view kBlockVersion = "1";
// The transactions a signing thread takes at a time: few enough that a thread slowed by
// others on the machine holds up the end of a page by a few signatures only.
constexpr size_t kTxnsPerSignBatch = 16;
// The most transactions a pass makes room for at once; beyond, its lists grow as needed.
constexpr size_t kMostReserved = 65536;
// Pages read and not yet taken, at most.
constexpr size_t kPagesReadAhead = 2;

size_t DecimalDigits(size_t value) {
  size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

std::string UnixSecondsText(models::Time t) {
  return std::to_string(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

class StageTimer {
 public:
  // The time since the last lap (or since construction).
  std::chrono::steady_clock::duration Lap() {
    const auto now = std::chrono::steady_clock::now();
    return now - std::exchange(last_, now);
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Signs and renders one transaction: the proofs first, while its block id is
// still as stored (empty for a new transaction), then the stripped text over them.
[[nodiscard]] Result<std::string> SealOne(const crypto::PrivateKey& key, models::Transaction& txn) {
  if (auto signedOk = crypto::SignTransaction(key, txn); !signedOk) {
    return Fail(Annotate("crypto.SignTransaction", signedOk.error()));
  }
  auto text = txn.EncodeJsonStripped();
  if (!text) return Fail(Annotate("txn.EncodeJsonStripped", text.error()));
  return std::move(*text);
}

// Reads the pages 1, 2, ... of a collection in order on a thread of its own, up to and
// including the first empty or failed one, staying at most `ahead` pages ahead of the
// page taken last. Reading a page takes longer than signing one, so the pages are read
// while others are signed. Nothing is marked during collection and the API only adds, so
// a page read early holds what a read after the signing would find, except transactions
// stored meanwhile, which a later pass takes.
class PageReader {
 public:
  using Page = repos::Many<models::Transaction>;

  PageReader(std::function<Page(int64_t)> read, size_t ahead)
      : read_(std::move(read)), ahead_(ahead), reader_([this] { readAll(); }) {}
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;
  // Stops after the read in progress, if any.
  ~PageReader() {
    {
      sync::MutexLock lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
  }

  // The next page. Call again only after a page that is neither empty nor failed. An
  // exception the read let through comes out here, in the place of its page.
  Page Next() VANTREL_EXCLUDES(mutex_) {
    sync::MutexLock lock(mutex_);
    lock.Wait(changed_, [&] {
      mutex_.AssertHeld();
      return !ready_.empty() || thrown_;
    });
    if (ready_.empty()) std::rethrow_exception(thrown_);
    Page page = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();
    return page;
  }

 private:
  void readAll() VANTREL_EXCLUDES(mutex_) {
    for (int64_t number = 1;; ++number) {
      {
        sync::MutexLock lock(mutex_);
        lock.Wait(changed_, [&] {
          mutex_.AssertHeld();
          return stopped_ || ready_.size() < ahead_;
        });
        if (stopped_) return;
      }
      std::optional<Page> page;
      try {
        page.emplace(read_(number));
      } catch (...) {
        sync::MutexLock lock(mutex_);
        thrown_ = std::current_exception();
      }
      if (!page) {
        changed_.notify_all();
        return;
      }
      const bool last = !*page || (*page)->empty();
      {
        sync::MutexLock lock(mutex_);
        ready_.push_back(std::move(*page));
      }
      changed_.notify_all();
      if (last) return;
    }
  }

  // Called only on the reader thread.
  std::function<Page(int64_t)> read_;
  const size_t ahead_;
  sync::Mutex mutex_;
  std::condition_variable changed_;
  std::deque<Page> ready_ VANTREL_GUARDED_BY(mutex_);
  std::exception_ptr thrown_ VANTREL_GUARDED_BY(mutex_);
  bool stopped_ VANTREL_GUARDED_BY(mutex_) = false;
  std::jthread reader_;  // last: started once the rest is made, joined before it goes
};

}  // namespace

size_t BlockTextCost(size_t index, size_t textBytes) { return 1 + DecimalDigits(index) + 1 + 4 + textBytes + 1; }

Processor::Processor(models::Chain chain, crypto::PrivateKey privKey,
                     std::shared_ptr<const repos::Repository> chainRepo, std::shared_ptr<WaitGroup> wg,
                     ProcessorOptions options)
    : chain(std::move(chain)),
      privKey(std::move(privKey)),
      chainRepo(std::move(chainRepo)),
      wg(std::move(wg)),
      options(std::move(options)),
      sealMetrics((this->options.Metrics != nullptr ? *this->options.Metrics : NodeSealMetrics())
                      .ForChain(this->chain.PublicId)) {
  if (!this->options.BlockClock) this->options.BlockClock = [] { return models::CurrentBlockId(); };
}

Processor::~Processor() {
  Stop();
  if (task.joinable()) task.join();
}

void Processor::Start(const Context& startCtx) {
  ctx = startCtx;
  done = std::make_unique<DoneQueue>();
  task = std::thread([this] { _start(); });
}

void Processor::Stop() {
  if (done) done->Send(true);
}

void Processor::Wake() {
  if (done) done->Wake();
}

void Processor::_start() {
  struct LoopEnd {
    Processor& p;
    ~LoopEnd() {
      p.done->ReceiverGone();
      if (p.wg) p.wg->Done();
    }
  } loopEnd{*this};
  try {
    RunTickLoop(options.TickPeriod, *done, [this] { processTransactions(); });
  } catch (const std::exception& err) {
    Fatal(std::string("p.processTransactions: ") + err.what());
  }
}

void Processor::processTransactions() {
  if (processorRunning) return;
  processorRunning = true;
  struct ClearRunning {
    bool& flag;
    ~ClearRunning() { flag = false; }
  } clearRunning{processorRunning};
  gateClosedBefore = nullptr;
  linkTaken = false;
  const auto started = std::chrono::steady_clock::now();
  auto passed = _processTransactions();
  const auto took = std::chrono::steady_clock::now() - started;
  if (passed) {
    transientSince.reset();
    if (!standbyPass) recordPass(outcome, took);
    return;
  }
  if (gateClosedBefore != nullptr) {
    // Another node may hold the chain next, or this one again: whoever runs the next pass
    // reconciles first and completes what this one wrote.
    reconciled = false;
    if (linkTaken) {
      log::Warnf(
          "p.processTransactions: the pass of chain %s stored no block: another node's block insert landed "
          "after this node reconciled with the chain (a holder before it, cut off or paused); the next pass "
          "completes that block and links to it",
          chain.PublicId);
      return;
    }
    log::Warnf(
        "p.processTransactions: the pass of chain %s stopped before %s: this node's sealing lease ends too soon "
        "for it; the next pass, here or on the lease's next holder, completes what this pass wrote",
        chain.PublicId, gateClosedBefore);
    return;
  }
  if (mayRetry(passed.error())) {
    log::Warnf(
        "p.processTransactions: the pass of chain %s ended before it wrote anything, on a store failure that "
        "may pass (a failover or a dropped connection); the next pass tries again: %s",
        chain.PublicId, passed.error().Message());
    recordPass(PassOutcome::TransientFailure, took);
    return;
  }
  processorRunning = false;
  Fatal(passed.error().Message());
}

bool Processor::mayRetry(const Error& failure) {
  if (!failure.Is(repos::ErrTransient())) return false;
  const auto now = std::chrono::steady_clock::now();
  if (!transientSince) transientSince = now;
  return now - *transientSince < options.TransientGrace;
}

void Processor::recordPass(PassOutcome passOutcome, std::chrono::steady_clock::duration took) {
  if (passOutcome != PassOutcome::Sealed) {
    sealMetrics.RecordPass(passOutcome, took, 0, 0);
    return;
  }
  // The block id is the decimal text createBlock stored.
  const uint64_t number = number::ParseUint64(blockId).value_or(0);
  sealMetrics.RecordPass(passOutcome, took, transactions.size(), number);
  log::Log(log::NewEvent(
      log::Level::INFO, "p.processTransactions: chain %s sealed block %s with %d transactions in %.1f ms",
      chain.PublicId, blockId, transactions.size(), std::chrono::duration<double, std::milli>(took).count()));
}

Status Processor::_processTransactions() {
  timings = {};
  StageTimer timer;
  now = time::GetCurrentTime();
  // The block number comes from the system block clock, the block's times from the
  // replaceable clock: two separate readings.
  blockId = std::to_string(options.BlockClock());
  standbyPass = false;
  if (options.Gate) {
    holding = options.Gate->WritableHolding();
    if (!holding) {
      standbyPass = true;
      return {};
    }
    // A holding new to this processor may follow a pass of another node cut off after
    // its block insert.
    if (holding != reconciledIn) reconciled = false;
  }
  if (options.Gate && !linkGuarded) {
    if (auto s = chainRepo->Block->EnsureOneBlockPerLink(ctx); !s) {
      return Fail(Wrap("p.chainRepo.Block.EnsureOneBlockPerLink", s.error()));
    }
    linkGuarded = true;
  }
  if (!reconciled) {
    if (auto s = reconcileWithLastBlock(); !s) return Fail(Wrap("p.reconcileWithLastBlock", s.error()));
    reconciled = true;
    reconciledIn = holding;
  }
  auto collected = getSignedTxns();
  timings.Collect = timer.Lap();
  // Nothing is written while collecting: a transient failure keeps its kind for the retry.
  if (!collected) return Fail(Wrap("p.getSignedTxns", collected.error()));
  if (signedTxns.empty()) {
    outcome = PassOutcome::Empty;
    return {};
  }
  auto created = createBlock();
  timings.CreateBlock = timer.Lap();
  // Only the read of the last block keeps its kind: a failed block insert may have stored it.
  if (!created) return Fail(Wrap("p.createBlock", created.error()));
  if (!created->has_value()) {
    outcome = PassOutcome::SkippedSlot;
    return {};
  }
  auto updated = updateTxnBlockId(**created);
  timings.UpdateBlockIds = timer.Lap();
  if (!updated) return Fail(Annotate("p.updateTxnBlockId", updated.error()));
  auto marked = markTxnsAsProcessed();
  timings.MarkProcessed = timer.Lap();
  if (!marked) return Fail(Annotate("p.markTxnsAsProcessed", marked.error()));
  outcome = PassOutcome::Sealed;
  return {};
}

namespace {

// What a block's stripped text says of its transaction.
struct SealedText {
  std::string txnId;
  models::TransactionProof proof;
};

std::optional<SealedText> readSealedText(std::string_view text) {
  auto parsed = json::ParseWhole(text);
  if (!parsed || !parsed->IsObject()) return std::nullopt;
  const auto& top = parsed->AsObject();
  auto member = [](const json::Object& object, const std::string& key) -> const json::Value* {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
  };
  const json::Value* header = member(top, "header");
  const json::Value* proof = member(top, "proof");
  if (header == nullptr || !header->IsObject() || proof == nullptr || !proof->IsObject()) return std::nullopt;
  const json::Value* id = member(header->AsObject(), "txn_id");
  const json::Value* full = member(proof->AsObject(), "full");
  const json::Value* stripped = member(proof->AsObject(), "stripped");
  if (id == nullptr || !id->IsString() || full == nullptr || !full->IsString() || stripped == nullptr ||
      !stripped->IsString()) {
    return std::nullopt;
  }
  return SealedText{id->AsString(), {full->AsString(), stripped->AsString()}};
}

}  // namespace

Status Processor::reconcileWithLastBlock() {
  auto last = chainRepo->Block->GetLastLvl1(ctx);
  if (!last) return Fail(Wrap("p.chainRepo.Block.GetLastLvl1", last.error()));
  knownLastBlockId = last->has_value() ? (*last)->Header.BlockId : std::string();
  if (!last->has_value() || !(*last)->Transactions) return {};
  const models::Lvl1Block& block = **last;
  std::unordered_map<std::string, models::TransactionProof> proofs;
  std::vector<std::string> ids;
  ids.reserve(block.Transactions->size());
  for (const auto& text : *block.Transactions) {
    auto sealed = readSealedText(text);
    if (!sealed) {
      log::Warnf(
          "p.reconcileWithLastBlock: block %s of chain %s holds a text that is not a stripped transaction; "
          "it is left out of the reconciliation",
          block.Header.BlockId, chain.PublicId);
      continue;
    }
    ids.push_back(sealed->txnId);
    proofs.emplace(std::move(sealed->txnId), std::move(sealed->proof));
  }
  auto pending = chainRepo->Transaction->GetPendingAmong(ctx, ids);
  if (!pending) return Fail(Wrap("p.chainRepo.Transaction.GetPendingAmong", pending.error()));
  if (pending->empty()) return {};
  for (auto& txn : *pending) {
    txn.Proof = proofs.at(txn.Header.TxnId);
    txn.Header.BlockId = block.Header.BlockId;
    txn.Processed = true;
  }
  if (auto updated = updateMany(*pending, "the reconciliation's update"); !updated) {
    return Fail(Annotate("p.chainRepo.Transaction.UpdateMany", updated.error()));
  }
  log::Warnf(
      "p.reconcileWithLastBlock: %d transactions of block %s of chain %s were still pending after an earlier "
      "pass ended; they are now marked sealed in that block",
      pending->size(), block.Header.BlockId, chain.PublicId);
  return {};
}

Status Processor::getSignedTxns() {
  transactions.clear();
  signedTxns.clear();
  blockTextBytes = 0;
  collectedIds.clear();
  repeatsDropped = 0;
  struct ReportRepeats {
    const Processor& p;
    ~ReportRepeats() {
      if (p.repeatsDropped == 0) return;
      log::Log(log::NewEvent(log::Level::DEBUG,
                             "p.getSignedTxns: the pages of pending transactions of chain %s returned %d transactions "
                             "more than once; each is taken once",
                             p.chain.PublicId, p.repeatsDropped));
    }
  } reportRepeats{*this};
  PageReader pages(
      [this](int64_t number) {
        models::GetManyTransactionOpts query;
        query.Processed = false;
        query.Limit = kPageSize;
        query.Page = number;
        return chainRepo->Transaction->GetMany(ctx, query);
      },
      kPagesReadAhead);
  for (;;) {
    auto page = pages.Next();
    if (!page) return Fail(Wrap("p.chainRepo.Transaction.GetMany", page.error()));
    if (page->empty()) return {};
    const bool fullPage = page->size() == static_cast<size_t>(kPageSize);
    dropRepeatsAndUnsealable(*page);
    StageTimer signTimer;
    auto texts = signPage(*page);
    timings.Sign += signTimer.Lap();
    if (!texts) return Fail(texts.error());
    if (transactions.empty() && fullPage && !texts->empty()) reserveForBlock(*texts);
    if (!appendWhileFits(*page, *texts)) {
      log::Warnf(
          "p.getSignedTxns: block of chain %s is full at %d transactions (%d bytes of texts); the other "
          "pending transactions are left for the next pass",
          chain.PublicId, transactions.size(), blockTextBytes);
      return {};
    }
  }
}

Result<std::vector<std::string>> Processor::signPage(std::vector<models::Transaction>& page) const {
  std::vector<std::string> texts(page.size());
  std::vector<std::optional<Error>> failures(page.size());
  parallel::ForBatches(page.size(), parallel::ThreadCount(options.SignThreads), kTxnsPerSignBatch,
                       [&](size_t begin, size_t end) {
                         for (size_t i = begin; i < end; ++i) {
                           auto text = SealOne(privKey, page[i]);
                           if (!text) {
                             failures[i] = text.error();
                             return;
                           }
                           texts[i] = std::move(*text);
                         }
                       });
  for (auto& failure : failures) {
    if (failure) return Fail(*failure);
  }
  return texts;
}

void Processor::dropRepeatsAndUnsealable(std::vector<models::Transaction>& page) {
  std::erase_if(page, [this](const models::Transaction& txn) {
    if (collectedIds.contains(txn.Header.TxnId)) {
      ++repeatsDropped;
      return true;
    }
    collectedIds.insert(txn.Header.TxnId);
    if (chainRepo->Transaction->CanSeal(txn)) return false;
    log::Warnf(
        "p.getSignedTxns: transaction %s of chain %s would exceed the store's document limit of %d bytes once "
        "sealed; it stays pending",
        txn.Header.TxnId, chain.PublicId, repos::kMaxDocumentBytes);
    return true;
  });
}

void Processor::reserveForBlock(const std::vector<std::string>& firstTexts) {
  size_t cost = 0;
  for (size_t i = 0; i < firstTexts.size(); ++i) cost += BlockTextCost(i, firstTexts[i].size());
  const size_t perText = std::max<size_t>(1, cost / std::max<size_t>(1, firstTexts.size()));
  const size_t room = std::min(kMostReserved, options.MaxBlockTextBytes / perText + static_cast<size_t>(kPageSize));
  transactions.reserve(room);
  signedTxns.reserve(room);
}

bool Processor::appendWhileFits(std::vector<models::Transaction>& page, std::vector<std::string>& texts) {
  for (size_t i = 0; i < page.size(); ++i) {
    const size_t cost = BlockTextCost(signedTxns.size(), texts[i].size());
    if (cost > options.MaxBlockTextBytes) {
      // No block could ever hold this text: leave it pending and seal the others.
      log::Warnf(
          "p.getSignedTxns: transaction %s of chain %s is too large for any block (%d bytes of text); it "
          "stays pending",
          page[i].Header.TxnId, chain.PublicId, texts[i].size());
      continue;
    }
    if (blockTextBytes + cost > options.MaxBlockTextBytes) return false;
    blockTextBytes += cost;
    transactions.push_back(std::move(page[i]));
    signedTxns.push_back(std::move(texts[i]));
  }
  return true;
}

Result<std::optional<std::string>> Processor::createBlock() {
  auto last = chainRepo->Block->GetLastLvl1Head(ctx);
  if (!last) return Fail(Wrap("p.chainRepo.Block.GetLastLvl1", last.error()));
  std::string prevId;
  std::string prevProof;
  if (last->has_value()) {
    prevId = (*last)->Header.BlockId;
    prevProof = (*last)->Proof.Proof;
  }
  auto number = number::ParseUint64(blockId);
  if (!number) return Fail(Annotate("number.ParseUint64", number.error()));
  if (!prevId.empty()) {
    // A pass that starts late can share its slot with the one before it; the block
    // of that slot exists, so this pass leaves its transactions to the next slot.
    if (auto lastNumber = number::ParseUint64(prevId); lastNumber && *lastNumber >= *number) {
      log::Warnf(
          "p.createBlock: chain %s already holds block %s, at or after block %s of this slot; %d pending "
          "transactions are left for the next slot",
          chain.PublicId, prevId, blockId, transactions.size());
      return std::optional<std::string>();
    }
  }
  // Under a lease, a last block this processor neither stored nor reconciled with was
  // stored by an earlier holder whose insert landed late: its transactions may be among
  // those collected here. This pass stores nothing; the next one reconciles with it first.
  if (options.Gate && prevId != knownLastBlockId) {
    gateClosedBefore = "the block insert";
    linkTaken = true;
    return Fail(Wrap("p.createBlock", ErrGateClosed()));
  }
  models::Lvl1Block block = buildBlock(*number, std::move(prevId), std::move(prevProof));
  // The block borrows the texts for signing and saving, and gives them back on every way out.
  struct ReturnTexts {
    models::Lvl1Block& block;
    std::vector<std::string>& texts;
    ~ReturnTexts() { texts = std::move(*block.Transactions); }
  } returnTexts{block, signedTxns};
  if (auto signedOk = crypto::SignLvl1Block(privKey, block); !signedOk) {
    return Fail(Annotate("crypto.SignLvl1Block", signedOk.error()));
  }
  if (auto open = mayWrite("the block insert"); !open) return Fail(open.error());
  // Annotated, not wrapped: a failed insert may still have stored the block, so even a
  // transient failure here ends the node, and the reconciliation at its restart completes
  // the pass.
  if (auto saved = chainRepo->Block->SaveLvl1(ctx, block); !saved) {
    // Under a lease, a block refused because another one already links to the same block
    // was stored by a holder whose write landed late: this pass stored nothing, and the
    // next pass reconciles with whichever block the chain now ends in.
    if (options.Gate && saved.error().Is(repos::ErrDuplicateKey())) {
      gateClosedBefore = "the block insert";
      linkTaken = true;
      return Fail(Wrap("p.chainRepo.Block.SaveLvl1", ErrGateClosed()));
    }
    return Fail(Annotate("p.chainRepo.Block.SaveLvl1", saved.error()));
  }
  knownLastBlockId = blockId;
  if (options.Gate) {
    log::Log(log::NewEvent(log::Level::DEBUG,
                           "p.createBlock: block %s of chain %s stored by this node under its "
                           "sealing lease",
                           blockId, chain.PublicId));
  }
  return std::optional<std::string>(blockId);
}

models::Lvl1Block Processor::buildBlock(uint64_t number, std::string prevId, std::string prevProof) {
  models::Lvl1Block block;
  block.Id = number;
  block.Created = now;
  block.Vtrn = kBlockVtrn;
  block.Header.BlockId = blockId;
  block.Header.VtId = chain.PublicId;
  block.Header.Level = chain.Level;
  block.Header.PrevId = std::move(prevId);
  block.Header.PrevProof = std::move(prevProof);
  block.Header.Timestamp = UnixSecondsText(now);
  block.Transactions = std::move(signedTxns);
  block.Version = kBlockVersion;
  return block;
}

Status Processor::updateTxnBlockId(const std::string& newBlockId) {
  for (auto& txn : transactions) txn.Header.BlockId = newBlockId;
  // One ordered bulk write: the updates before a failing one stay applied, none after.
  if (auto updated = updateMany(transactions, "the block id update"); !updated) {
    return Fail(Annotate("p.chainRepo.Transaction.Update", updated.error()));
  }
  return {};
}

Status Processor::markTxnsAsProcessed() {
  for (auto& txn : transactions) txn.Processed = true;
  if (auto updated = updateMany(transactions, "the processed update"); !updated) {
    return Fail(Annotate("p.chainRepo.Transaction.UpdateMany", updated.error()));
  }
  return {};
}

Status Processor::mayWrite(const char* write) {
  if (!options.Gate || options.Gate->MayWrite(*holding)) return {};
  gateClosedBefore = write;
  return Fail(Wrap(write, ErrGateClosed()));
}

Status Processor::updateMany(std::vector<models::Transaction>& txns, const char* write) {
  if (!options.Gate) return chainRepo->Transaction->UpdateMany(ctx, txns);
  for (size_t begin = 0; begin < txns.size(); begin += kGatedUpdateSlice) {
    if (auto open = mayWrite(write); !open) return open;
    const size_t end = std::min(txns.size(), begin + kGatedUpdateSlice);
    if (begin == 0 && end == txns.size()) return chainRepo->Transaction->UpdateMany(ctx, txns);
    std::vector<models::Transaction> slice(std::make_move_iterator(txns.begin() + static_cast<ptrdiff_t>(begin)),
                                           std::make_move_iterator(txns.begin() + static_cast<ptrdiff_t>(end)));
    auto updated = chainRepo->Transaction->UpdateMany(ctx, slice);
    std::move(slice.begin(), slice.end(), txns.begin() + static_cast<ptrdiff_t>(begin));
    if (!updated) return updated;
  }
  return {};
}

Result<std::unique_ptr<Processor>> NewProcessor(const models::Chain& chain,
                                                std::shared_ptr<const repos::Repository> chainRepo,
                                                std::shared_ptr<WaitGroup> wg, ProcessorOptions options) {
  auto keys = crypto::ParsePrivateKey(chain.PrivateKey);
  if (!keys) return Fail(Annotate("crypto.ParsePrivateKey", keys.error()));
  return std::make_unique<Processor>(chain, std::move(keys->privateKey), std::move(chainRepo), std::move(wg),
                                     std::move(options));
}

}  // namespace vantrel::transproc
