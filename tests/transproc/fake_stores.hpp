#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/repos/interfaces.hpp"

// In-memory chain stores for the processor's tests. They keep the stores'
// contracts that the processor relies on: natural (insertion) order, the pending
// filter with limit and skip, update by transaction id, ordered bulk writes that
// stop at the first failure, and unique block numbers. A FaultPlan makes the n-th
// store operation fail; each record of a bulk write counts as one operation.
namespace vantrel::transproctest {

using repos::Many;
using repos::One;

struct StoreOp {
  std::string name;    // "GetMany", "GetPendingAmong", "GetLastLvl1", "SaveLvl1", "UpdateMany"
  int call = 0;        // which call of that name, from 1
  size_t element = 0;  // the record of a bulk write, from 0
};

class FaultPlan {
 public:
  // Fail the n-th operation (from 1); 0 = never fail.
  void FailAt(int n) { failAt_ = n; }
  // The failure injected is one the store reports as transient (a failover, a dropped
  // connection), not a plain one.
  void FailTransiently(bool transient) { transient_ = transient; }
  // Counts one operation; true when it is the one that must fail.
  bool Next(StoreOp op) {
    std::lock_guard lock(mu_);
    ops_.push_back(std::move(op));
    return failAt_ > 0 && static_cast<int>(ops_.size()) == failAt_;
  }
  // The injected failure under the store's prefix.
  Error Failure(std::string_view prefix) const {
    Error cause = transient_ ? Marked(FailureText(), repos::ErrTransient()) : Error(FailureText());
    return Wrap(prefix, cause);
  }
  std::vector<StoreOp> Ops() const {
    std::lock_guard lock(mu_);
    return ops_;
  }
  std::string FailureText() const { return "injected failure at operation " + std::to_string(failAt_); }

 private:
  mutable std::mutex mu_;
  int failAt_ = 0;
  bool transient_ = false;
  std::vector<StoreOp> ops_;
};

class FakeTransactionStore : public repos::TransactionRepository {
 public:
  explicit FakeTransactionStore(std::shared_ptr<FaultPlan> faults) : faults_(std::move(faults)) {}

  void Insert(models::Transaction txn) {
    std::lock_guard lock(mu_);
    positions_.emplace(txn.Header.TxnId, records_.size());
    records_.push_back(std::move(txn));
  }
  std::vector<models::Transaction> All() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::vector<models::GetManyTransactionOpts> Queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }

  One<models::Transaction> Get(const Context&, std::string_view txnId) override {
    std::lock_guard lock(mu_);
    for (const auto& r : records_) {
      if (r.Header.TxnId == txnId) return r;
    }
    return std::nullopt;
  }

  Many<models::Transaction> GetMany(const Context&, const models::GetManyTransactionOpts& opts) override {
    std::lock_guard lock(mu_);
    queries_.push_back(opts);
    if (faults_->Next({"GetMany", ++getManyCalls_, 0})) {
      return Fail(faults_->Failure("error finding transactions"));
    }
    std::vector<models::Transaction> out;
    int64_t skip = models::SkipOf(opts.Limit, opts.Page);
    for (const auto& r : naturalOrder(opts.Page)) {
      if (opts.Processed && r.Processed != *opts.Processed) continue;
      if (skip > 0) {
        --skip;
        continue;
      }
      if (opts.Limit > 0 && static_cast<int64_t>(out.size()) >= opts.Limit) break;
      out.push_back(r);
    }
    return out;
  }

  Many<models::Transaction> GetPendingAmong(const Context&, const std::vector<std::string>& txnIds) override {
    std::lock_guard lock(mu_);
    if (faults_->Next({"GetPendingAmong", ++pendingAmongCalls_, 0})) {
      return Fail(faults_->Failure("error finding transactions"));
    }
    std::vector<models::Transaction> out;
    for (const auto& id : txnIds) {
      if (auto it = positions_.find(id); it != positions_.end() && !records_[it->second].Processed) {
        out.push_back(records_[it->second]);
      }
    }
    return out;
  }

  // Transactions whose payload is longer are reported as too large to seal.
  void SetSealablePayloadBytes(size_t bytes) { sealablePayloadBytes_ = bytes; }
  bool CanSeal(const models::Transaction& txn) const override { return txn.Payload.size() <= sealablePayloadBytes_; }

  // From the page given on, pages are read as if the store's natural order had moved the
  // first `shift` records to the end: an order that shifts between pages, as a sharded
  // collection's may, so that pages overlap.
  void ShiftOrderFromPage(int64_t page, size_t shift) {
    std::lock_guard lock(mu_);
    shiftFromPage_ = page;
    shift_ = shift;
  }

  Status Save(const Context&, const models::Transaction& txn) override {
    Insert(txn);
    return {};
  }

  Status Update(const Context&, const models::Transaction& txn) override {
    std::lock_guard lock(mu_);
    if (faults_->Next({"Update", ++updateCalls_, 0})) {
      return Fail(faults_->Failure("error updating transaction"));
    }
    Apply(txn);
    return {};
  }

  Status UpdateMany(const Context&, const std::vector<models::Transaction>& txns) override {
    std::lock_guard lock(mu_);
    if (txns.empty()) return Fail("error updating transactions: empty list");
    const int call = ++updateManyCalls_;
    for (size_t i = 0; i < txns.size(); ++i) {
      if (faults_->Next({"UpdateMany", call, i})) {
        return Fail(faults_->Failure("error updating transactions"));
      }
      Apply(txns[i]);
    }
    return {};
  }

 private:
  void Apply(const models::Transaction& txn) {
    auto it = positions_.find(txn.Header.TxnId);
    if (it == positions_.end()) return;
    // As the store does: a record that says pending never reopens a sealed one.
    if (!txn.Processed && records_[it->second].Processed) return;
    records_[it->second] = txn;
  }
  std::vector<models::Transaction> naturalOrder(int64_t page) const {
    if (shift_ == 0 || page < shiftFromPage_ || records_.empty()) return records_;
    std::vector<models::Transaction> shifted(records_.begin() + static_cast<std::ptrdiff_t>(shift_ % records_.size()),
                                             records_.end());
    shifted.insert(shifted.end(), records_.begin(),
                   records_.begin() + static_cast<std::ptrdiff_t>(shift_ % records_.size()));
    return shifted;
  }

  std::shared_ptr<FaultPlan> faults_;
  mutable std::mutex mu_;
  std::vector<models::Transaction> records_;
  std::unordered_map<std::string, size_t> positions_;  // by transaction id
  std::vector<models::GetManyTransactionOpts> queries_;
  size_t sealablePayloadBytes_ = SIZE_MAX;
  int64_t shiftFromPage_ = 0;
  size_t shift_ = 0;
  int getManyCalls_ = 0;
  int pendingAmongCalls_ = 0;
  int updateCalls_ = 0;
  int updateManyCalls_ = 0;
};

class FakeBlockStore : public repos::BlockRepository {
 public:
  explicit FakeBlockStore(std::shared_ptr<FaultPlan> faults) : faults_(std::move(faults)) {}

  std::vector<models::Lvl1Block> All() const {
    std::lock_guard lock(mu_);
    return blocks_;
  }
  void Insert(models::Lvl1Block block) {
    std::lock_guard lock(mu_);
    blocks_.push_back(std::move(block));
  }
  // Runs `write` at the start of the next SaveLvl1, before its checks: another node's block
  // insert that lands between this node's read of the last block and its own insert.
  void LandBeforeNextSave(std::function<void(std::vector<models::Lvl1Block>&)> write) {
    std::lock_guard lock(mu_);
    landBeforeSave_ = std::move(write);
  }
  // The same, at the start of the next read of the last block's head.
  void LandBeforeNextHead(std::function<void(std::vector<models::Lvl1Block>&)> write) {
    std::lock_guard lock(mu_);
    landBeforeHead_ = std::move(write);
  }
  Status EnsureOneBlockPerLink(const Context&) override {
    std::lock_guard lock(mu_);
    oneBlockPerLink_ = true;
    return {};
  }

  One<models::Lvl1Block> GetLastLvl1(const Context&) override {
    std::lock_guard lock(mu_);
    if (faults_->Next({"GetLastLvl1", ++lastCalls_, 0})) {
      return Fail(faults_->Failure("error getting last lvl1 block"));
    }
    return lastBlock();
  }
  // The last block without its texts.
  One<models::Lvl1Block> GetLastLvl1Head(const Context&) override {
    std::lock_guard lock(mu_);
    if (faults_->Next({"GetLastLvl1Head", ++headCalls_, 0})) {
      return Fail(faults_->Failure("error getting last lvl1 block"));
    }
    if (landBeforeHead_) std::exchange(landBeforeHead_, nullptr)(blocks_);
    auto last = lastBlock();
    if (last) last->Transactions.reset();
    return last;
  }
  Status SaveLvl1(const Context&, const models::Lvl1Block& block) override {
    std::lock_guard lock(mu_);
    if (faults_->Next({"SaveLvl1", ++saveCalls_, 0})) {
      return Fail(faults_->Failure("error saving lvl1 block"));
    }
    if (landBeforeSave_) std::exchange(landBeforeSave_, nullptr)(blocks_);
    for (const auto& b : blocks_) {
      if (oneBlockPerLink_ && b.Header.PrevId == block.Header.PrevId) {
        return Fail(Wrap("error saving lvl1 block",
                         Marked("E11000 duplicate key error collection: chain.lvl1_blocks index: header.prevId_1",
                                repos::ErrDuplicateKey())));
      }
      if (b.Id == block.Id) {
        return Fail(
            "error saving lvl1 block: E11000 duplicate key error collection: chain.lvl1_blocks index: _id_ "
            "dup key: { _id: " +
            std::to_string(block.Id) + " }");
      }
    }
    blocks_.push_back(block);
    return {};
  }

  One<models::Lvl1Block> GetLvl1(const Context&, std::string_view) override { return Unused(); }
  Many<models::Lvl1Block> GetLvl1Many(const Context&, const models::GetManyLvl1BlockOpts&) override {
    return UnusedMany();
  }
  One<models::Lvl1Block> GetLvl2(const Context&, std::string_view) override { return Unused(); }
  Many<models::Lvl1Block> GetLvl2Many(const Context&, const models::GetManyLvl2BlockOpts&) override {
    return UnusedMany();
  }
  One<models::Lvl1Block> GetLvl3(const Context&, std::string_view) override { return Unused(); }
  Many<models::Lvl1Block> GetLvl3Many(const Context&, const models::GetManyLvl3BlockOpts&) override {
    return UnusedMany();
  }
  One<models::Lvl1Block> GetLvl4(const Context&, std::string_view) override { return Unused(); }
  Many<models::Lvl1Block> GetLvl4Many(const Context&, const models::GetManyLvl4BlockOpts&) override {
    return UnusedMany();
  }
  One<models::Lvl1Block> GetLvl5(const Context&, std::string_view) override { return Unused(); }
  Many<models::Lvl1Block> GetLvl5Many(const Context&, const models::GetManyLvl5BlockOpts&) override {
    return UnusedMany();
  }
  Status SaveLvl2(const Context&, const models::Lvl1Block&) override { return UnusedStatus(); }
  Status SaveLvl3(const Context&, const models::Lvl1Block&) override { return UnusedStatus(); }
  Status SaveLvl4(const Context&, const models::Lvl1Block&) override { return UnusedStatus(); }
  Status SaveLvl5(const Context&, const models::Lvl1Block&) override { return UnusedStatus(); }
  Status UpdateLvl1(const Context&, const models::Lvl1Block&) override { return UnusedStatus(); }
  Status UpdateLvl2(const Context&, const models::Lvl1Block&) override { return UnusedStatus(); }
  Status UpdateLvl3(const Context&, const models::Lvl1Block&) override { return UnusedStatus(); }
  Status UpdateLvl4(const Context&, const models::Lvl1Block&) override { return UnusedStatus(); }
  Status UpdateLvl5(const Context&, const models::Lvl1Block&) override { return UnusedStatus(); }

 private:
  std::optional<models::Lvl1Block> lastBlock() const {
    if (blocks_.empty()) return std::nullopt;
    return *std::max_element(blocks_.begin(), blocks_.end(), [](const auto& a, const auto& b) { return a.Id < b.Id; });
  }
  static One<models::Lvl1Block> Unused() { return Fail("fake block store: operation not used by the processor"); }
  static Many<models::Lvl1Block> UnusedMany() { return Fail("fake block store: operation not used by the processor"); }
  static Status UnusedStatus() { return Fail("fake block store: operation not used by the processor"); }

  std::shared_ptr<FaultPlan> faults_;
  mutable std::mutex mu_;
  std::vector<models::Lvl1Block> blocks_;
  std::function<void(std::vector<models::Lvl1Block>&)> landBeforeSave_;
  std::function<void(std::vector<models::Lvl1Block>&)> landBeforeHead_;
  bool oneBlockPerLink_ = false;
  int lastCalls_ = 0;
  int headCalls_ = 0;
  int saveCalls_ = 0;
};

// A chain bundle over the two fakes, sharing one fault plan.
struct FakeChain {
  std::shared_ptr<FaultPlan> faults = std::make_shared<FaultPlan>();
  std::shared_ptr<FakeTransactionStore> txns = std::make_shared<FakeTransactionStore>(faults);
  std::shared_ptr<FakeBlockStore> blocks = std::make_shared<FakeBlockStore>(faults);
  std::shared_ptr<repos::Repository> repo = [this] {
    auto r = std::make_shared<repos::Repository>();
    r->Transaction = txns;
    r->Block = blocks;
    return r;
  }();
};

}  // namespace vantrel::transproctest
