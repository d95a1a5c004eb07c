/*
 * Provides handler tests with stores that answer from public containers, and FakeChain, which
 * joins three of them into one repos::Repository. A test fills the containers or sets a failure,
 * sends a request, then reads the same containers and call lists to see what reached the store. A
 * failure that is set is not used up: it answers each later call of its kind until the test resets
 * it. Overrides outside the faked paths return an error, so a handler that reaches one sees a
 * failure instead of empty data. The stores take no lock, so a test that shares one between
 * threads has to do its own ordering.
 */
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/repos/interfaces.hpp"
#include "tests/support/log_recorder.hpp"

// In-memory stores and a log recorder for handler tests. Each store can be told to fail
// its next calls of one kind with a given error text.
namespace vantrel::apitest {

using testing::LogRecorder;
using testing::Logs;

// A failure to inject: empty means the call succeeds.
using Failure = std::optional<std::string>;

// Each accepted record is kept twice: saved holds every write in order, repeats included, while
// byTxnId holds the latest record for an id. Reads use byTxnId only, so a test that wants Get to
// find a record must put it there or go through a save.
class FakeTransactionRepo : public repos::TransactionRepository {
 public:
  std::map<std::string, models::Transaction> byTxnId;
  std::vector<models::Transaction> saved;
  // failSave does not affect SaveMany, which has its own failSaveMany.
  Failure failGet, failSave;
  // The largest payload CanSeal accepts; any when empty.
  std::optional<size_t> sealablePayloadBytes;

  // An unknown id is a success that holds an empty optional, not an error, which lets a handler
  // tell "not found" from a store failure. The id is copied into a std::string because the map's
  // default comparison cannot look up a string_view.
  repos::One<models::Transaction> Get(const Context&, std::string_view txnId) override {
    if (failGet) return Fail(*failGet);
    auto it = byTxnId.find(std::string(txnId));
    if (it == byTxnId.end()) return std::optional<models::Transaction>();
    return std::optional<models::Transaction>(it->second);
  }
  repos::Many<models::Transaction> GetMany(const Context&, const models::GetManyTransactionOpts&) override {
    return Fail("not used by the API");
  }
  repos::Many<models::Transaction> GetPendingAmong(const Context&, const std::vector<std::string>&) override {
    return Fail("not used by the API");
  }
  // The limit is inclusive: with 10 set, a payload of 10 bytes passes and one of 11 does not.
  bool CanSeal(const models::Transaction& txn) const override {
    return !sealablePayloadBytes || txn.Payload.size() <= *sealablePayloadBytes;
  }
  // The failure is checked before anything is stored, so a failed save leaves no trace. Saving one
  // TxnId twice gives two entries in saved and one in byTxnId, the later.
  vantrel::Status Save(const Context&, const models::Transaction& txn) override {
    if (failSave) return Fail(*failSave);
    saved.push_back(txn);
    byTxnId[txn.Header.TxnId] = txn;
    return {};
  }
  vantrel::Status Update(const Context&, const models::Transaction&) override { return Fail("not used by the API"); }
  vantrel::Status UpdateMany(const Context&, const std::vector<models::Transaction>&) override {
    return Fail("not used by the API");
  }

  // An ordered insert that stops part-way: it stores the first `stored` records and
  // reports them, settled or not.
  struct PartialSave {
    std::string error;
    size_t stored = 0;
    bool settled = true;
  };
  std::optional<PartialSave> failSaveMany;
  std::vector<size_t> saveManySizes;  // one entry per call: how many records it was given

  std::expected<void, SaveManyFailure> SaveMany(const Context&, const std::vector<models::Transaction>& txns) override {
    // Recorded before the outcome is known, so calls that fail are counted too.
    saveManySizes.push_back(txns.size());
    // With stored = 2 and five records given, the loop keeps the first two and the failure below
    // reports 2. The loop's second bound keeps it inside txns when stored is larger than the
    // batch.
    const size_t storing = failSaveMany ? failSaveMany->stored : txns.size();
    for (size_t i = 0; i < storing && i < txns.size(); ++i) {
      saved.push_back(txns[i]);
      byTxnId[txns[i].Header.TxnId] = txns[i];
    }
    // Returned after the loop, so the records stored before the failure stay visible to Get, as
    // they would after a real partial write.
    if (failSaveMany) {
      return std::unexpected(SaveManyFailure{Error(failSaveMany->error), failSaveMany->stored, failSaveMany->settled});
    }
    return {};
  }
};

class FakeTransactionTypeRepo : public repos::TransactionTypeRepository {
 public:
  std::vector<models::TransactionType> types;  // in store order
  std::vector<std::string> getCalls, deleteCalls;
  std::vector<models::GetManyTransactionTypeOpts> getManyCalls;
  Failure failGet, failGetMany, failSave, failDelete;
  // Checked before failSave, so it wins when both are set.
  std::optional<Error> failSaveWith;  // a whole error value, kind included

  // Removes every type with this name, and succeeds when there is none. The call is recorded even
  // when it then fails.
  vantrel::Status Delete(const Context&, std::string_view name) override {
    deleteCalls.emplace_back(name);
    if (failDelete) return Fail(*failDelete);
    std::erase_if(types, [&](const auto& t) { return t.TxnType == name; });
    return {};
  }
  // Scans in store order, so with duplicate names the first one is returned.
  repos::One<models::TransactionType> Get(const Context&, std::string_view name) override {
    getCalls.emplace_back(name);
    if (failGet) return Fail(*failGet);
    for (const auto& t : types) {
      if (t.TxnType == name) return std::optional<models::TransactionType>(t);
    }
    return std::optional<models::TransactionType>();
  }
  // The options are recorded but not applied: the whole list comes back whatever they ask for. A
  // test of filtering or paging has to look at getManyCalls.
  repos::Many<models::TransactionType> GetMany(const Context&,
                                               const models::GetManyTransactionTypeOpts& opts) override {
    getManyCalls.push_back(opts);
    if (failGetMany) return Fail(*failGetMany);
    return types;
  }
  // Appends without looking for the name, so saving a name twice leaves two entries and Get
  // returns the older.
  vantrel::Status Save(const Context&, const models::TransactionType& type) override {
    if (failSaveWith) return Fail(*failSaveWith);
    if (failSave) return Fail(*failSave);
    types.push_back(type);
    return {};
  }
  vantrel::Status Update(const Context&, const models::TransactionType&) override {
    return Fail("not used by the API");
  }

  // Adds straight to the list, so it works even while failSave or failSaveWith is set, and it
  // leaves no entry in the call lists.
  void Register(std::string name) {
    models::TransactionType t;
    t.Version = "2";
    t.TxnType = std::move(name);
    t.CustomIndexes = std::vector<json::Value>{};
    t.ActiveSinceBlock = "1";
    types.push_back(t);
  }
};

// Only GetLvl1 answers from data; the other overrides return an error.
class FakeBlockRepo : public repos::BlockRepository {
 public:
  std::map<std::string, models::Lvl1Block> byId;  // by the id text the API passes
  std::vector<std::string> getCalls;
  Failure failGet;

  // The id is compared as text, with no number parsing: a block stored under "7" is not found as
  // "007".
  repos::One<models::Lvl1Block> GetLvl1(const Context&, std::string_view blockId) override {
    getCalls.emplace_back(blockId);
    if (failGet) return Fail(*failGet);
    auto it = byId.find(std::string(blockId));
    if (it == byId.end()) return std::optional<models::Lvl1Block>();
    return std::optional<models::Lvl1Block>(it->second);
  }
  repos::One<models::Lvl1Block> GetLastLvl1(const Context&) override { return Fail("not used by the API"); }
  repos::One<models::Lvl1Block> GetLastLvl1Head(const Context&) override { return Fail("not used by the API"); }
  repos::Many<models::Lvl1Block> GetLvl1Many(const Context&, const models::GetManyLvl1BlockOpts&) override {
    return Fail("unused");
  }
  repos::One<models::Lvl1Block> GetLvl2(const Context&, std::string_view) override { return Fail("unused"); }
  repos::Many<models::Lvl1Block> GetLvl2Many(const Context&, const models::GetManyLvl2BlockOpts&) override {
    return Fail("unused");
  }
  repos::One<models::Lvl1Block> GetLvl3(const Context&, std::string_view) override { return Fail("unused"); }
  repos::Many<models::Lvl1Block> GetLvl3Many(const Context&, const models::GetManyLvl3BlockOpts&) override {
    return Fail("unused");
  }
  repos::One<models::Lvl1Block> GetLvl4(const Context&, std::string_view) override { return Fail("unused"); }
  repos::Many<models::Lvl1Block> GetLvl4Many(const Context&, const models::GetManyLvl4BlockOpts&) override {
    return Fail("unused");
  }
  repos::One<models::Lvl1Block> GetLvl5(const Context&, std::string_view) override { return Fail("unused"); }
  repos::Many<models::Lvl1Block> GetLvl5Many(const Context&, const models::GetManyLvl5BlockOpts&) override {
    return Fail("unused");
  }
  vantrel::Status SaveLvl1(const Context&, const models::Lvl1Block&) override { return Fail("unused"); }
  vantrel::Status SaveLvl2(const Context&, const models::Lvl1Block&) override { return Fail("unused"); }
  vantrel::Status SaveLvl3(const Context&, const models::Lvl1Block&) override { return Fail("unused"); }
  vantrel::Status SaveLvl4(const Context&, const models::Lvl1Block&) override { return Fail("unused"); }
  vantrel::Status SaveLvl5(const Context&, const models::Lvl1Block&) override { return Fail("unused"); }
  vantrel::Status UpdateLvl1(const Context&, const models::Lvl1Block&) override { return Fail("unused"); }
  vantrel::Status UpdateLvl2(const Context&, const models::Lvl1Block&) override { return Fail("unused"); }
  vantrel::Status UpdateLvl3(const Context&, const models::Lvl1Block&) override { return Fail("unused"); }
  vantrel::Status UpdateLvl4(const Context&, const models::Lvl1Block&) override { return Fail("unused"); }
  vantrel::Status UpdateLvl5(const Context&, const models::Lvl1Block&) override { return Fail("unused"); }
};

// Not part of FakeChain by default; a test that needs contracts creates one and assigns it to
// repos->SmartContract.
class FakeSmartContractRepo : public repos::SmartContractRepository {
 public:
  std::vector<models::SmartContract> contracts;
  Failure failGet, failGetMany;

  vantrel::Status Delete(const Context&, std::string_view) override { return Fail("unused"); }
  repos::One<models::SmartContract> Get(const Context&, std::string_view id) override {
    if (failGet) return Fail(*failGet);
    for (const auto& c : contracts) {
      if (c.Id == id) return std::optional<models::SmartContract>(c);
    }
    return std::optional<models::SmartContract>();
  }
  // Returns all contracts and ignores the options. An empty list is a success.
  repos::Many<models::SmartContract> GetMany(const Context&, const models::GetManySmartContractOpts&) override {
    if (failGetMany) return Fail(*failGetMany);
    return contracts;
  }
  vantrel::Status Save(const Context&, const models::SmartContract&) override { return Fail("unused"); }
  vantrel::Status Update(const Context&, const models::SmartContract&) override { return Fail("unused"); }
};

// One chain with fake stores, the way a request that passed the chain context sees it.
struct FakeChain {
  // The three stores must stay declared above repos: members are initialised in declaration order,
  // and the initialiser of repos reads them through this.
  std::shared_ptr<FakeTransactionRepo> transactions = std::make_shared<FakeTransactionRepo>();
  std::shared_ptr<FakeTransactionTypeRepo> types = std::make_shared<FakeTransactionTypeRepo>();
  std::shared_ptr<FakeBlockRepo> blocks = std::make_shared<FakeBlockRepo>();
  // The repository shares ownership of the same store objects, so a record or failure set through
  // blocks, for instance, is what a handler meets through repos. SmartContract is left unset here.
  // Copying a FakeChain copies the pointers, so both copies use the same stores.
  std::shared_ptr<repos::Repository> repos = [this] {
    auto r = std::make_shared<repos::Repository>();
    r->Transaction = transactions;
    r->TransactionType = types;
    r->Block = blocks;
    return r;
  }();
  models::Chain chain = [] {
    models::Chain c;
    c.PublicId = "chain-public-id";
    c.InternalId = "chain_internal";
    c.Level = models::Level{1};
    return c;
  }();
};

}  // namespace vantrel::apitest
