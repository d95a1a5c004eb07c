#include "pkg/services/transproc/processor.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <utility>

#include "models/block_clock.hpp"
#include "pkg/crypto/sign.hpp"
#include "pkg/errors/fatal.hpp"
#include "pkg/log/logger.hpp"
#include "pkg/utils/number/number.hpp"
#include "pkg/utils/parallel/parallel.hpp"
#include "pkg/utils/time/time.hpp"

namespace vantrel::transproc {

namespace {

constexpr std::string_view kBlockVtrn = "Block::L1::AtRest";
constexpr std::string_view kBlockVersion = "1";
// Below this many transactions per thread, starting a thread costs more than it saves.
constexpr size_t kMinTxnsPerSignThread = 64;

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

}  // namespace

size_t BlockTextCost(size_t index, size_t textBytes) { return 1 + DecimalDigits(index) + 1 + 4 + textBytes + 1; }

Processor::Processor(models::Chain chain, crypto::PrivateKey privKey, std::shared_ptr<const repos::Repository> chainRepo,
                     std::shared_ptr<WaitGroup> wg, ProcessorOptions options)
    : chain(std::move(chain)),
      privKey(std::move(privKey)),
      chainRepo(std::move(chainRepo)),
      wg(std::move(wg)),
      options(std::move(options)) {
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
  if (auto passed = _processTransactions(); !passed) {
    processorRunning = false;
    Fatal(passed.error().Message());
  }
}

Status Processor::_processTransactions() {
  timings = {};
  StageTimer timer;
  now = time::GetCurrentTime();
  // The block number comes from the system block clock, the block's times from the
  // replaceable clock: two separate readings.
  blockId = std::to_string(options.BlockClock());
  auto collected = getSignedTxns();
  timings.Collect = timer.Lap();
  if (!collected) return Fail(Annotate("p.getSignedTxns", collected.error()));
  if (signedTxns.empty()) return {};
  auto created = createBlock();
  timings.CreateBlock = timer.Lap();
  if (!created) return Fail(Annotate("p.createBlock", created.error()));
  if (!created->has_value()) return {};
  auto updated = updateTxnBlockId(**created);
  timings.UpdateBlockIds = timer.Lap();
  if (!updated) return Fail(Annotate("p.updateTxnBlockId", updated.error()));
  auto marked = markTxnsAsProcessed();
  timings.MarkProcessed = timer.Lap();
  if (!marked) return Fail(Annotate("p.markTxnsAsProcessed", marked.error()));
  return {};
}

Status Processor::getSignedTxns() {
  transactions.clear();
  signedTxns.clear();
  blockTextBytes = 0;
  auto readPage = [this](int64_t number) {
    models::GetManyTransactionOpts query;
    query.Processed = false;
    query.Limit = kPageSize;
    query.Page = number;
    return chainRepo->Transaction->GetMany(ctx, query);
  };
  auto page = readPage(1);
  for (int64_t number = 1;; ++number) {
    if (!page) return Fail(Annotate("p.chainRepo.Transaction.GetMany", page.error()));
    if (page->empty()) return {};
    // The next page is read while this one is signed. Nothing is marked during
    // collection, so it holds what a read after the signing would find.
    auto nextPage = std::async(std::launch::async, readPage, number + 1);
    StageTimer signTimer;
    auto texts = signPage(*page);
    timings.Sign += signTimer.Lap();
    auto next = nextPage.get();
    if (!texts) return Fail(texts.error());
    if (!appendWhileFits(*page, *texts)) {
      log::Warnf("p.getSignedTxns: block of chain %s is full at %d transactions (%d bytes of texts); the other "
                 "pending transactions are left for the next pass",
                 chain.PublicId, transactions.size(), blockTextBytes);
      return {};
    }
    page = std::move(next);
  }
}

Result<std::vector<std::string>> Processor::signPage(std::vector<models::Transaction>& page) const {
  std::vector<std::string> texts(page.size());
  std::vector<std::optional<Error>> failures(page.size());
  parallel::ForChunks(page.size(), parallel::ThreadCount(options.SignThreads), kMinTxnsPerSignThread,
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

bool Processor::appendWhileFits(std::vector<models::Transaction>& page, std::vector<std::string>& texts) {
  for (size_t i = 0; i < page.size(); ++i) {
    const size_t cost = BlockTextCost(signedTxns.size(), texts[i].size());
    if (cost > options.MaxBlockTextBytes) {
      // No block could ever hold this text: leave it pending and seal the others.
      log::Warnf("p.getSignedTxns: transaction %s of chain %s is too large for any block (%d bytes of text); it "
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
  auto last = chainRepo->Block->GetLastLvl1(ctx);
  if (!last) return Fail(Annotate("p.chainRepo.Block.GetLastLvl1", last.error()));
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
      log::Warnf("p.createBlock: chain %s already holds block %s, at or after block %s of this slot; %d pending "
                 "transactions are left for the next slot",
                 chain.PublicId, prevId, blockId, transactions.size());
      return std::optional<std::string>();
    }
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
  if (auto saved = chainRepo->Block->SaveLvl1(ctx, block); !saved) {
    return Fail(Annotate("p.chainRepo.Block.SaveLvl1", saved.error()));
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
  if (auto updated = chainRepo->Transaction->UpdateMany(ctx, transactions); !updated) {
    return Fail(Annotate("p.chainRepo.Transaction.Update", updated.error()));
  }
  return {};
}

Status Processor::markTxnsAsProcessed() {
  for (auto& txn : transactions) txn.Processed = true;
  if (auto updated = chainRepo->Transaction->UpdateMany(ctx, transactions); !updated) {
    return Fail(Annotate("p.chainRepo.Transaction.UpdateMany", updated.error()));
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
