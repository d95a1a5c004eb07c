/*
 * Tests the stores that NewChainRepository makes for one chain, mostly against a DevStore. Typical
 * tests write through the repository and read back through it, look at the stored BSON kinds with
 * layout, or use raw to plant documents and indexes the stores would not make. The size tests put
 * the same document through the bare C driver and expect the same verdict and text. The
 * unreachable tests point the stores at a port nobody serves, to pin error prefixes, the transient
 * classification and the order of deadline and server selection. The last test covers the number
 * parsing behind block lookups without any store.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <sstream>

#include "pkg/repos/datastore/mongodb/codec.hpp"
#include "pkg/repos/datastore/mongodb/mongo.hpp"
#include "tests/storage/devstore.hpp"

namespace vantrel::mongodb {
namespace {

using namespace std::chrono_literals;
using storagetest::DevStore;
using storagetest::Probe;

const Context kCtx = Context::Background();
// The fixture passes this as the chain's InternalId, which becomes the database name; that is why
// the expected duplicate key errors name chain_int.
constexpr const char* kDb = "chain_int";

// A record not yet sealed: the header's block id is empty and Processed keeps its default. The id
// is also the header's txnId, by which updates find the record, so a test that changes only one of
// the two breaks that link on purpose.
models::Transaction pendingTxn(const std::string& id) {
  models::Transaction txn;
  txn.Id = id;
  // The 123 ms are there to be lost if a store kept whole seconds; a BSON date holds milliseconds,
  // so they must survive the round trip.
  txn.Created = models::Time{} + 1700000000123ms;
  txn.Modified = txn.Created;
  txn.Header = {"tag", "vt", id, "", "", "type", "1700000000"};
  txn.Payload = "{\"a\":1}";
  txn.Version = "2";
  return txn;
}

// The number is stored twice, as the numeric Id that becomes _id and as text in the header. The
// header says level 1 whichever Save method the block is given to.
models::Lvl1Block block(uint64_t number) {
  models::Lvl1Block b;
  b.Id = number;
  b.Created = models::Time{} + 1700000000s;
  b.Vtrn = "Block::L1::AtRest";
  b.Header = {std::to_string(number), "vt", models::Level{1}, "", "", "1700000000"};
  b.Proof = {"", "proof", "trust"};
  b.Transactions = std::vector<std::string>{"{}"};
  b.Version = "1";
  return b;
}

// {"_id": id, "p": "xxx..."} of exactly `size` bytes.
Document documentOfSize(const std::string& id, uint32_t size) {
  Document doc;
  BSON_APPEND_UTF8(doc.Raw(), "_id", id.c_str());
  // For the id "big" the document is 18 bytes long before p is added, so the overhead is 26 and
  // the filler takes size - 26 bytes. The size must not be below the overhead, because the
  // unsigned subtraction would wrap.
  const uint32_t overhead = doc.Raw()->len + 1 + 2 + 4 + 1;  // type, "p\0", length, closing NUL
  const std::string filler(size - overhead, 'x');
  bson_append_utf8(doc.Raw(), "p", 1, filler.data(), static_cast<int>(filler.size()));
  return doc;
}

// The C driver's own verdict on inserting `doc` through a connection pool as the stores use
// one, with nothing of ours in between: its error text, or nothing when the insert succeeded.
std::optional<std::string> driverInsert(const std::string& uri, const char* db, const char* collection,
                                        const Document& doc) {
  mongoc_uri_t* parsed = mongoc_uri_new(uri.c_str());
  mongoc_client_pool_t* pool = mongoc_client_pool_new(parsed);
  // The driver wants the error API chosen before the first client is popped from the pool.
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  mongoc_client_t* client = mongoc_client_pool_pop(pool);
  mongoc_collection_t* coll = mongoc_client_get_collection(client, db, collection);
  bson_error_t error;
  const bool ok = mongoc_collection_insert_one(coll, doc.Raw(), nullptr, nullptr, &error);
  // Release runs from the inside out: the collection before its client goes back, and the client
  // back in the pool before the pool is destroyed. The error text sits in the local struct, so it
  // can still be read afterwards.
  mongoc_collection_destroy(coll);
  mongoc_client_pool_push(pool, client);
  mongoc_client_pool_destroy(pool);
  mongoc_uri_destroy(parsed);
  if (ok) return std::nullopt;
  return std::string(error.message);
}

// Splitting on whitespace drops line ends, so a layout with its closing newline equals one
// without. Duplicates stay in the list, so a key stored twice still shows as a difference.
std::vector<std::string> sortedTokens(const std::string& text) {
  std::vector<std::string> tokens;
  std::istringstream in(text);
  for (std::string t; in >> t;) tokens.push_back(t);
  std::sort(tokens.begin(), tokens.end());
  return tokens;
}

std::vector<std::string> idsOf(const std::vector<models::Transaction>& txns) {
  std::vector<std::string> ids;
  for (const auto& t : txns) ids.push_back(t.Id);
  return ids;
}

// GoogleTest constructs the fixture anew for each test, so every test has its own DevStore and
// repository and may reuse ids such as "t1".
class ChainStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models::Chain chain;
    chain.MongoUri = store.Uri();
    chain.InternalId = kDb;
    auto made = NewChainRepository(kCtx, chain);
    // A fatal failure in SetUp keeps the test body from running, so no test meets an empty repo.
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    repo = std::move(*made);
  }

  // Gives one line for each document, with a name:kind token per key in stored order. Nested keys
  // are dotted and array elements go by their index, as in transactions.0:string.
  [[nodiscard]] std::string layout(const char* collection) const {
    return Probe({"layout", store.Uri(), kDb, collection});
  }

  // A raw collection handle beside the stores, for documents the stores would not write.
  [[nodiscard]] Collection raw(const char* collection) const {
    auto client = Client::Connect(store.Uri());
    return Collection(*client, kDb, collection);
  }

  // Saves t01, t02 and so on in that order, which the list tests rely on when they name the first
  // and last id. shape gets the number counted from 1 and may change the record before it is
  // saved. A failed assertion leaves only this helper, though the test is still marked as failed.
  void saveTxns(int count, const std::function<void(int, models::Transaction&)>& shape = {}) {
    for (int i = 1; i <= count; ++i) {
      auto txn = pendingTxn(fmt::format("t{:02}", i));
      if (shape) shape(i, txn);
      auto saved = repo.Transaction->Save(kCtx, txn);
      ASSERT_TRUE(saved.has_value()) << saved.error().Message();
    }
  }

  // Declared before repo, so it is destroyed after it: the stores are gone before the server they
  // talk to.
  DevStore store;
  Repository repo;
};

TEST_F(ChainStoreTest, TransactionIsSavedAndFoundByItsHeaderId) {
  ASSERT_TRUE(repo.Transaction->Save(kCtx, pendingTxn("t1")).has_value());
  auto got = repo.Transaction->Get(kCtx, "t1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->Id, "t1");
  EXPECT_EQ((*got)->Header.TxnType, "type");
  EXPECT_EQ((*got)->Created, models::Time{} + 1700000000123ms);
  EXPECT_FALSE((*got)->Processed);

  // A missing id is a success that holds no record; an error is reserved for reads that failed.
  auto none = repo.Transaction->Get(kCtx, "t2");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto again = repo.Transaction->Save(kCtx, pendingTxn("t1"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(),
            R"(error saving transaction: E11000 duplicate key error collection: chain_int.transactions index: _id_ )"
            R"(dup key: { _id: "t1" })");
  // Callers tell failures apart by these kinds rather than by the text, so a duplicate must carry
  // its own kind and must not look like something worth retrying.
  EXPECT_TRUE(again.error().Is(repos::ErrDuplicateKey()));
  EXPECT_FALSE(again.error().Is(repos::ErrTransient()));
}

TEST_F(ChainStoreTest, ADuplicateTypeIsADuplicateKeyByItsCodeAndOtherFailuresAreNot) {
  // Without this index the second save would succeed: types get a generated _id, so two with the
  // same name do not collide by themselves.
  ASSERT_TRUE(raw("transaction_types").CreateIndex(kCtx, "txnType", true).has_value());
  models::TransactionType type;
  type.TxnType = "payment";
  type.Version = "2";
  ASSERT_TRUE(repo.TransactionType->Save(kCtx, type).has_value());
  auto again = repo.TransactionType->Save(kCtx, type);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(repos::ErrDuplicateKey())) << again.error().Message();
  // A document over the store's limit is refused by the server, but it is no duplicate.
  auto big = pendingTxn("big");
  // At 17 MiB the payload alone is over the 16 MiB document limit. The failure is neither a
  // duplicate nor transient, since the same document would be refused again.
  big.Payload = std::string(17 * 1024 * 1024, 'x');
  auto refused = repo.Transaction->Save(kCtx, big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().Is(repos::ErrDuplicateKey())) << refused.error().Message();
  EXPECT_FALSE(refused.error().Is(repos::ErrTransient())) << refused.error().Message();
}

// CanSeal's bound against the store's own limit: the largest transaction it accepts takes
// the longest block id and proofs, and the next larger one, stored pending, could not.
TEST_F(ChainStoreTest, CanSealAcceptsExactlyTheTransactionsWhoseSealedRecordTheStoreHolds) {
  auto withPayload = [](const std::string& id, size_t bytes) {
    auto txn = pendingTxn(id);
    txn.Payload = std::string(bytes, 'p');
    return txn;
  };
  // A bisection in which low counts as accepted and high as refused. 0 is taken as accepted
  // without a probe, and a payload of kMaxDocumentBytes cannot fit beside the other keys. It ends
  // when the two are neighbours, so low + 1 is the smallest refused payload.
  size_t low = 0;
  size_t high = repos::kMaxDocumentBytes;
  while (low + 1 < high) {  // the largest payload CanSeal accepts is `low`
    const size_t mid = (low + high) / 2;
    (repo.Transaction->CanSeal(withPayload("probe", mid)) ? low : high) = mid;  // ids of one length
  }
  // The pending record has an empty block id and no proofs, so sealing adds 20 + 44 + 96 = 160
  // bytes; the flag keeps its size. That growth is why a record can fit while pending and no
  // longer fit once sealed.
  auto sealLongest = [](models::Transaction txn) {
    txn.Header.BlockId = "18446744073709551615";
    txn.Proof.Full = std::string(44, 'F');
    txn.Proof.Stripped = std::string(96, 'S');
    txn.Processed = true;
    return txn;
  };
  // The id is five characters like "probe" and "over0". It is part of the stored document, so
  // another length would shift the limit just found.
  const auto fits = withPayload("fits0", low);
  ASSERT_TRUE(repo.Transaction->Save(kCtx, fits).has_value());
  auto sealed = repo.Transaction->Update(kCtx, sealLongest(fits));
  EXPECT_TRUE(sealed.has_value()) << sealed.error().Message();

  const auto over = withPayload("over0", low + 1);
  EXPECT_FALSE(repo.Transaction->CanSeal(over));
  // Pending, the store takes it; sealed, it would not.
  ASSERT_TRUE(repo.Transaction->Save(kCtx, over).has_value());
  auto refused = repo.Transaction->Update(kCtx, sealLongest(over));
  EXPECT_FALSE(refused.has_value());
  // The refused update must leave the pending record as it was, not half sealed.
  auto stored = repo.Transaction->Get(kCtx, "over0");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_FALSE((*stored)->Processed);
}

// Asks for 3030 ids: 3000 saved ones, of which each third is already processed, and 30 that do not
// exist. The 2000 pending ones must come back, in the order in which they were asked for.
TEST_F(ChainStoreTest, GetPendingAmongFindsThePendingOnesOfManyIds) {
  // More ids than the lookup threads take in one batch each, some processed, some unknown.
  const int count = 3000;
  std::vector<models::Transaction> txns;
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    auto txn = pendingTxn(fmt::format("p{:05}", i));
    txn.Processed = i % 3 == 0;
    txns.push_back(txn);
    ids.push_back(txn.Id);
    if (i % 100 == 0) ids.push_back(fmt::format("unknown{:05}", i));
  }
  for (const auto& txn : txns) ASSERT_TRUE(repo.Transaction->Save(kCtx, txn).has_value());
  // This one is pending too but not in the list, so it would surface if the lookup returned all
  // pending records instead of those asked for.
  ASSERT_TRUE(repo.Transaction->Save(kCtx, pendingTxn("not-asked")).has_value());
  auto pending = repo.Transaction->GetPendingAmong(kCtx, ids);
  ASSERT_TRUE(pending.has_value()) << pending.error().Message();
  const std::vector<std::string> found = idsOf(*pending);
  std::vector<std::string> expected;
  for (const auto& txn : txns) {
    if (!txn.Processed) expected.push_back(txn.Id);
  }
  EXPECT_EQ(found, expected);
  // An empty list is answered with an empty result, unlike UpdateMany, which refuses one.
  auto none = repo.Transaction->GetPendingAmong(kCtx, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(ChainStoreTest, TheLastBlocksHeadHoldsItsHeaderAndProofWithoutItsTexts) {
  // Block 9 is saved in the middle, so neither the first nor the last one saved passes for the
  // highest.
  for (uint64_t n : {7u, 9u, 8u}) {
    auto b = block(n);
    b.Header.PrevId = std::to_string(n - 1);
    b.Proof.Proof = "proof-" + std::to_string(n);
    b.Transactions = std::vector<std::string>(1000, std::string(200, 't'));
    ASSERT_TRUE(repo.Block->SaveLvl1(kCtx, b).has_value());
  }
  auto whole = repo.Block->GetLastLvl1(kCtx);
  auto head = repo.Block->GetLastLvl1Head(kCtx);
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  ASSERT_TRUE(head.has_value() && head->has_value());
  EXPECT_EQ((*head)->Id, 9u);
  EXPECT_EQ((*head)->Header.BlockId, (*whole)->Header.BlockId);
  EXPECT_EQ((*head)->Header.PrevId, "8");
  EXPECT_EQ((*head)->Proof.Proof, "proof-9");
  EXPECT_EQ((*head)->Proof.Scheme, (*whole)->Proof.Scheme);
  // The head leaves the list unset instead of empty, so a reader can tell "not loaded" from a
  // block without transactions.
  EXPECT_FALSE((*head)->Transactions.has_value());
  EXPECT_EQ((*whole)->Transactions->size(), 1000u);
}

TEST_F(ChainStoreTest, GetManyAppliesLimitAndPage) {
  saveTxns(25);
  // Pages count from 1 and page 0 reads as page 1. Limit 10 with page 3 skips (3 - 1) * 10 = 20 of
  // the 25 records and returns the last 5; page 4 skips 30 and returns none. A limit of 0 or below
  // returns everything and ignores the page.
  struct Case {
    int64_t limit, page;
    size_t count;
    const char* first;
  };
  const Case cases[] = {
      {0, 0, 25, "t01"},  {0, 3, 25, "t01"}, {10, 0, 10, "t01"}, {10, 1, 10, "t01"},
      {10, 2, 10, "t11"}, {10, 3, 5, "t21"}, {-1, 2, 25, "t01"}, {10, 4, 0, ""},
  };
  for (const auto& c : cases) {
    models::GetManyTransactionOpts opts;
    opts.Limit = c.limit;
    opts.Page = c.page;
    auto got = repo.Transaction->GetMany(kCtx, opts);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->size(), c.count) << "limit " << c.limit << " page " << c.page;
    // front() on an empty vector is undefined, so the first id is compared only where records are
    // expected.
    if (c.count > 0) {
      EXPECT_EQ(got->front().Id, c.first) << "limit " << c.limit << " page " << c.page;
    }
  }
}

// More documents than the server sends in its first batch: the rest come by getMore.
TEST_F(ChainStoreTest, GetManyReadsPastTheFirstBatch) {
  saveTxns(250);
  auto all = repo.Transaction->GetMany(kCtx, {});
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_EQ(all->size(), 250u);
  EXPECT_EQ(all->back().Id, "t250");
  models::GetManyTransactionOpts opts;
  // Page 2 skips 150 of 250 records, so the window holds t151 to t250: 100 records rather than the
  // full limit.
  opts.Limit = 150;
  opts.Page = 2;
  auto window = repo.Transaction->GetMany(kCtx, opts);
  ASSERT_TRUE(window.has_value()) << window.error().Message();
  ASSERT_EQ(window->size(), 100u);
  EXPECT_EQ(window->front().Id, "t151");
  // A limit of 150 lies beyond the server's default first batch of 101 documents, so the limit has
  // to hold across batches.
  opts.Page = 1;
  auto first = repo.Transaction->GetMany(kCtx, opts);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 150u);
  EXPECT_EQ(first->back().Id, "t150");
}

TEST_F(ChainStoreTest, GetManyFiltersOnProcessedOnlyWhenGiven) {
  saveTxns(5, [](int i, models::Transaction& t) { t.Processed = i % 2 == 0; });
  models::GetManyTransactionOpts opts;
  opts.Processed = false;
  auto pending = repo.Transaction->GetMany(kCtx, opts);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(idsOf(*pending), (std::vector<std::string>{"t01", "t03", "t05"}));
  opts.Processed = true;
  auto done = repo.Transaction->GetMany(kCtx, opts);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(idsOf(*done), (std::vector<std::string>{"t02", "t04"}));
  // An unset filter is not the same as false: false returned three records above, unset returns
  // all five.
  opts.Processed.reset();
  auto all = repo.Transaction->GetMany(kCtx, opts);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 5u);
}

TEST_F(ChainStoreTest, ListsThatMatchNothingAreAbsent) {
  // Nothing has been saved, so the collections do not even exist yet. Reading them is still a
  // success with an empty list.
  auto txns = repo.Transaction->GetMany(kCtx, {});
  ASSERT_TRUE(txns.has_value());
  EXPECT_TRUE(txns->empty());
  auto types = repo.TransactionType->GetMany(kCtx, {});
  ASSERT_TRUE(types.has_value());
  EXPECT_TRUE(types->empty());
}

TEST_F(ChainStoreTest, GetManyStopsAtADocumentThatCannotBeDecoded) {
  saveTxns(2);
  ASSERT_TRUE(
      raw("transactions").InsertOne(kCtx, *Document::FromJson(R"({"_id": "bad", "processed": "no"})")).has_value());
  // Two good records come before the bad one, yet the call returns only the error: a caller never
  // gets a shortened list that looks complete.
  auto got = repo.Transaction->GetMany(kCtx, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "error decoding transaction: error decoding key processed: cannot decode string into a boolean");
}

TEST_F(ChainStoreTest, UpdateSetsTheWholeRecordAndKeepsUnknownKeys) {
  // An extra key that the record does not know, as an older writer might have left it.
  auto withExtra = Document::FromJson(R"({"_id": "t1", "header": {"txnId": "t1"}, "legacy": true})");
  // The planted header holds only txnId, the key the update matches on. The keys missing here must
  // be added by the update while legacy stays, which a replacement of the whole document would
  // drop.
  ASSERT_TRUE(raw("transactions").InsertOne(kCtx, *withExtra).has_value());

  auto txn = pendingTxn("t1");
  txn.Header.BlockId = "340000000";
  txn.Proof = {"full", "stripped"};
  txn.Processed = true;
  ASSERT_TRUE(repo.Transaction->Update(kCtx, txn).has_value());
  auto got = repo.Transaction->Get(kCtx, "t1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->Header.BlockId, "340000000");
  EXPECT_EQ((*got)->Proof.Stripped, "stripped");
  EXPECT_TRUE((*got)->Processed);
  // Where the server puts keys new to the document is its own choice: compare the key sets.
  EXPECT_EQ(sortedTokens(layout("transactions")),
            sortedTokens("_id:string header:document header.tag:string header.vtId:string header.txnId:string "
                         "header.invoker:string header.blockId:string header.txnType:string header.timestamp:string "
                         "legacy:bool created:date modified:date proof:document proof.full:string "
                         "proof.stripped:string payload:string version:string processed:bool"));
}

TEST_F(ChainStoreTest, UpdateOfAMissingTransactionChangesNothing) {
  // An update that matches nothing reports success and does not insert, so a caller cannot learn
  // from the result whether the record existed.
  auto updated = repo.Transaction->Update(kCtx, pendingTxn("ghost"));
  EXPECT_TRUE(updated.has_value()) << updated.error().Message();
  auto all = repo.Transaction->GetMany(kCtx, {});
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
}

TEST_F(ChainStoreTest, UpdateManyStopsAtTheFirstFailureKeepingTheUpdatesBefore) {
  saveTxns(3);
  std::vector<models::Transaction> batch{pendingTxn("t01"), pendingTxn("t02"), pendingTxn("t03")};
  for (auto& t : batch) t.Header.BlockId = "77";
  batch[1].Id = "other";  // matches t02 by header.txnId, but would change its _id
  // The updates run in list order and stop at the failing one: t01 already has block id 77, t02 is
  // refused and t03 is never tried. Nothing is rolled back, so a caller must expect a partly
  // updated batch.
  auto updated = repo.Transaction->UpdateMany(kCtx, batch);
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().Message(),
            "error updating transactions: Performing an update on the path '_id' would modify the immutable field "
            "'_id'");
  auto all = repo.Transaction->GetMany(kCtx, {});
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Header.BlockId, "77");
  EXPECT_EQ((*all)[1].Header.BlockId, "");
  EXPECT_EQ((*all)[2].Header.BlockId, "");
}

TEST_F(ChainStoreTest, UpdateManyAppliesEveryUpdateInOrder) {
  saveTxns(3);
  // t01 appears twice. If the updates were reordered, the earlier value 5 could be the one that
  // stays.
  std::vector<models::Transaction> batch{pendingTxn("t01"), pendingTxn("t02"), pendingTxn("t03"), pendingTxn("t01")};
  for (auto& t : batch) t.Header.BlockId = "5";
  batch[3].Header.BlockId = "6";  // the later update of t01 wins
  ASSERT_TRUE(repo.Transaction->UpdateMany(kCtx, batch).has_value());
  auto all = repo.Transaction->GetMany(kCtx, {});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ((*all)[0].Header.BlockId, "6");
  EXPECT_EQ((*all)[1].Header.BlockId, "5");
  EXPECT_EQ((*all)[2].Header.BlockId, "5");
}

// Under a sealing lease an earlier holder's block-id update (which still says pending) can
// land after the next holder has marked the same transactions sealed: it must not reopen
// them, or the next pass seals them into a second block. A pending record still takes it.
TEST_F(ChainStoreTest, AnUpdateThatSaysPendingNeverReopensASealedTransaction) {
  // The rule must hold on both write paths, so the same steps run through Update and through
  // UpdateMany with a list of one.
  const std::vector<std::pair<std::string, std::function<Status(const models::Transaction&)>>> writes{
      {"Update", [this](const models::Transaction& t) { return repo.Transaction->Update(kCtx, t); }},
      {"UpdateMany", [this](const models::Transaction& t) { return repo.Transaction->UpdateMany(kCtx, {t}); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    // Both rounds share one store, so the ids carry the path's name; otherwise the second round's
    // saves would fail as duplicates.
    const std::string sealedId = name + "-sealed";
    const std::string pendingId = name + "-pending";
    for (const auto& id : {sealedId, pendingId}) ASSERT_TRUE(repo.Transaction->Save(kCtx, pendingTxn(id)).has_value());
    auto sealed = pendingTxn(sealedId);
    sealed.Header.BlockId = "53552356";
    sealed.Proof = {"full", "stripped"};
    sealed.Processed = true;
    ASSERT_TRUE(write(sealed).has_value());

    // The late write differs from the sealed record only in saying that it is still pending.
    auto late = sealed;
    late.Processed = false;
    auto lateOfPending = pendingTxn(pendingId);
    lateOfPending.Header.BlockId = "53552356";
    // The late write reports success although it changes nothing, just as an update of a missing
    // transaction does. A caller gets no sign that the record was already sealed.
    ASSERT_TRUE(write(late).has_value());
    ASSERT_TRUE(write(lateOfPending).has_value());

    auto stillSealed = repo.Transaction->Get(kCtx, sealedId);
    ASSERT_TRUE(stillSealed.has_value() && stillSealed->has_value());
    EXPECT_TRUE((*stillSealed)->Processed);
    EXPECT_EQ((*stillSealed)->Proof.Stripped, "stripped");
    auto updatedPending = repo.Transaction->Get(kCtx, pendingId);
    ASSERT_TRUE(updatedPending.has_value() && updatedPending->has_value());
    EXPECT_FALSE((*updatedPending)->Processed);
    EXPECT_EQ((*updatedPending)->Header.BlockId, "53552356");
  }
}

TEST_F(ChainStoreTest, UpdateManyRefusesAnEmptyList) {
  auto updated = repo.Transaction->UpdateMany(kCtx, {});
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().Message(), "error updating transactions: Cannot do an empty bulk write");
}

TEST_F(ChainStoreTest, TransactionTypesGetAGeneratedIdAndDeleteOneOfTwoWithTheSameName) {
  models::TransactionType type;
  type.Created = models::Time{} + 1700000000s;
  type.Modified = type.Created;
  type.Version = "2";
  type.TxnType = "transfer";
  // Set but empty, to show that this comes back as an empty list and not as an absent one.
  // ContractId is left alone and is still stored, as an empty string.
  type.CustomIndexes = std::vector<json::Value>{};
  type.ActiveSinceBlock = "340000000";
  ASSERT_TRUE(repo.TransactionType->Save(kCtx, type).has_value());
  ASSERT_TRUE(repo.TransactionType->Save(kCtx, type).has_value());
  EXPECT_EQ(layout("transaction_types"),
            "_id:objectId created:date modified:date version:string txnType:string customIndexes:array "
            "contractId:string activeSinceBlock:string\n"
            "_id:objectId created:date modified:date version:string txnType:string customIndexes:array "
            "contractId:string activeSinceBlock:string\n");

  auto got = repo.TransactionType->Get(kCtx, "transfer");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->ActiveSinceBlock, "340000000");
  ASSERT_TRUE((*got)->CustomIndexes.has_value());
  EXPECT_TRUE((*got)->CustomIndexes->empty());

  // Two records carry this name and one call removes a single one of them. Deleting a name that
  // does not exist is a success too, as the call below shows.
  ASSERT_TRUE(repo.TransactionType->Delete(kCtx, "transfer").has_value());
  auto left = repo.TransactionType->GetMany(kCtx, {});
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->size(), 1u);
  EXPECT_TRUE(repo.TransactionType->Delete(kCtx, "missing").has_value());
  auto none = repo.TransactionType->Get(kCtx, "missing");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(ChainStoreTest, TransactionTypeUpdateSetsTheFieldsOfThatName) {
  models::TransactionType type;
  type.TxnType = "t";
  ASSERT_TRUE(repo.TransactionType->Save(kCtx, type).has_value());
  // The update finds the record by its TxnType. ContractId was stored empty, so reading c1 back
  // shows that the field was overwritten.
  type.ContractId = "c1";
  ASSERT_TRUE(repo.TransactionType->Update(kCtx, type).has_value());
  auto got = repo.TransactionType->Get(kCtx, "t");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->ContractId, "c1");
}

TEST_F(ChainStoreTest, GetLvl1ReadsTheBlockNumberFromText) {
  ASSERT_TRUE(repo.Block->SaveLvl1(kCtx, block(7)).has_value());
  ASSERT_TRUE(repo.Block->SaveLvl1(kCtx, block(0)).has_value());
  // Text that is not a whole number reads as 0 and so finds block 0: "7a" gives 0, not 7. "-7"
  // does parse, but no block has that number, and "8" is a valid number that was not stored.
  struct Case {
    const char* text;
    bool found;
    uint64_t number;
  };
  // Block 0 is stored here so that a text read as 0 visibly finds it.
  const Case cases[] = {{"7", true, 7}, {"007", true, 7}, {"+7", true, 7},  {"abc", true, 0},
                        {"", true, 0},  {"7a", true, 0},  {"-7", false, 0}, {"8", false, 0}};
  for (const auto& c : cases) {
    auto got = repo.Block->GetLvl1(kCtx, c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    ASSERT_EQ(got->has_value(), c.found) << '"' << c.text << '"';
    if (c.found) {
      EXPECT_EQ((*got)->Id, c.number) << c.text;
    }
  }
}

TEST_F(ChainStoreTest, BlockNumbersAreUniqueAndTheLastBlockIsTheHighestNumber) {
  // A chain without blocks is a normal state: the call succeeds and holds no block.
  auto empty = repo.Block->GetLastLvl1(kCtx);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());

  for (uint64_t n : {99999998u, 99999999u, 100000000u, 12345678u}) {
    ASSERT_TRUE(repo.Block->SaveLvl1(kCtx, block(n)).has_value());
  }
  // The nine-digit number is the highest, though its text sorts below "99999999".
  auto last = repo.Block->GetLastLvl1(kCtx);
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ((*last)->Id, 100000000u);
  EXPECT_EQ((*last)->Header.BlockId, "100000000");

  // The number is the _id, so the store itself refuses a second block with the same one. The error
  // shows it without quotes because it is stored as a number, not as text.
  auto twice = repo.Block->SaveLvl1(kCtx, block(99999999));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Message(),
            "error saving lvl1 block: E11000 duplicate key error collection: chain_int.lvl1_blocks index: _id_ dup "
            "key: { _id: 99999999 }");
}

TEST_F(ChainStoreTest, LastBlockAmongEightDigitNumbersIsTheHighest) {
  // The highest number is saved second, so picking the newest block by insertion would give
  // 34000002 instead.
  for (uint64_t n : {34000001u, 34000003u, 34000002u}) ASSERT_TRUE(repo.Block->SaveLvl1(kCtx, block(n)).has_value());
  auto last = repo.Block->GetLastLvl1(kCtx);
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ((*last)->Id, 34000003u);
}

TEST_F(ChainStoreTest, BlockIsStoredWithItsBsonKindsAndAnAbsentListStaysAbsent) {
  // Three blocks cover the three states of the list: filled, absent and empty. Absent is stored as
  // null and empty as an array with no elements, and the reads below must bring back that
  // difference.
  auto sealed = block(340000001);
  ASSERT_TRUE(repo.Block->SaveLvl1(kCtx, sealed).has_value());
  auto bare = block(340000002);
  bare.Transactions.reset();
  ASSERT_TRUE(repo.Block->SaveLvl1(kCtx, bare).has_value());
  auto emptyList = block(340000003);
  emptyList.Transactions = std::vector<std::string>{};
  ASSERT_TRUE(repo.Block->SaveLvl1(kCtx, emptyList).has_value());

  // The part the three expected lines share. The number is an int64 while the level is an int32,
  // and header fields that are empty are written as strings all the same.
  const std::string head =
      "_id:int64 created:date vtrn:string header:document header.blockId:string header.vtId:string "
      "header.level:int32 header.prevId:string header.prevProof:string header.timestamp:string proof:document "
      "proof.nonce:string proof.proof:string proof.scheme:string ";
  EXPECT_EQ(layout("lvl1_blocks"), head + "transactions:array transactions.0:string version:string\n" + head +
                                       "transactions:null version:string\n" + head +
                                       "transactions:array version:string\n");

  auto readBare = repo.Block->GetLvl1(kCtx, "340000002");
  ASSERT_TRUE(readBare.has_value() && readBare->has_value());
  EXPECT_FALSE((*readBare)->Transactions.has_value());
  auto readEmpty = repo.Block->GetLvl1(kCtx, "340000003");
  ASSERT_TRUE(readEmpty.has_value() && readEmpty->has_value());
  ASSERT_TRUE((*readEmpty)->Transactions.has_value());
  EXPECT_TRUE((*readEmpty)->Transactions->empty());
}

TEST_F(ChainStoreTest, TransactionIsStoredWithItsBsonKinds) {
  ASSERT_TRUE(repo.Transaction->Save(kCtx, pendingTxn("t1")).has_value());
  // Compared exactly, key order and closing newline included, because an insert keeps the order in
  // which the record was encoded. Empty strings and a false processed flag are written out, not
  // left away.
  EXPECT_EQ(layout("transactions"),
            "_id:string created:date modified:date header:document header.tag:string header.vtId:string "
            "header.txnId:string header.invoker:string header.blockId:string header.txnType:string "
            "header.timestamp:string proof:document proof.full:string proof.stripped:string payload:string "
            "version:string processed:bool\n");
}

TEST_F(ChainStoreTest, HigherLevelBlocksFollowTheLevelOnePattern) {
  ASSERT_TRUE(repo.Block->SaveLvl3(kCtx, block(9)).has_value());
  auto got = repo.Block->GetLvl3(kCtx, "9");
  ASSERT_TRUE(got.has_value() && got->has_value());
  // Each level has its own place in the store: block 9 saved as level 3 must not turn up as level
  // 1, even though its header says level 1.
  auto notLevelOne = repo.Block->GetLvl1(kCtx, "9");
  ASSERT_TRUE(notLevelOne.has_value());
  EXPECT_FALSE(notLevelOne->has_value());
  auto changed = block(9);
  changed.Proof.Proof = "new";
  ASSERT_TRUE(repo.Block->UpdateLvl3(kCtx, changed).has_value());
  models::GetManyLvl3BlockOpts opts;
  opts.Limit = 5;
  auto many = repo.Block->GetLvl3Many(kCtx, opts);
  ASSERT_TRUE(many.has_value());
  ASSERT_EQ(many->size(), 1u);
  EXPECT_EQ(many->front().Proof.Proof, "new");
}

TEST_F(ChainStoreTest, AuthKeyIsFoundByKeyId) {
  models::AuthKey key;
  key.KeyId = "kid";
  key.Key = "secret";
  key.Algorithm = "SHA256";
  ASSERT_TRUE(repo.Auth->Save(kCtx, key).has_value());
  auto got = repo.Auth->Get(kCtx, "kid");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->Key, "secret");
  // As with the other stores, an unknown key id is a success without a record, not an error.
  auto none = repo.Auth->Get(kCtx, "other");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(ChainStoreTest, ADocumentOverTheStoresLimitIsRefusedAsTheDriverRefusesIt) {
  constexpr uint32_t kMax = 16 * 1024 * 1024;  // the dev store's maxBsonObjectSize
  constexpr uint32_t kAllowance = 16 * 1024;   // the driver leaves these bytes more to the store to refuse
  // The sizes step over both limits. 16777216 bytes is accepted; from one byte more up to 16384
  // more, the driver sends the document and the server refuses it; beyond that the driver refuses
  // it without sending. The two refusals differ in their text, so each size shows who judged it.
  for (const uint32_t size : {kMax, kMax + 1, kMax + kAllowance, kMax + kAllowance + 1, kMax + 100000}) {
    SCOPED_TRACE(size);
    const std::string id = fmt::format("d{}", size);
    const Document doc = documentOfSize(id, size);
    ASSERT_EQ(doc.Raw()->len, size);
    const auto drivers = driverInsert(store.Uri(), kDb, "by_driver", doc);
    // The size is judged whether or not the driver scans the document's contents.
    for (const auto scan : {Collection::DriverScan::Full, Collection::DriverScan::Skip}) {
      // Our two scan modes and the driver write to three separate collections. In a shared one the
      // second insert of the same _id would fail as a duplicate and hide the size verdict.
      const auto ours =
          raw(scan == Collection::DriverScan::Full ? "by_us" : "by_us_unscanned").InsertOne(kCtx, doc, scan);
      ASSERT_EQ(ours.has_value(), !drivers.has_value()) << (drivers ? *drivers : ours.error().Message());
      if (drivers) {
        EXPECT_EQ(ours.error().Message(), *drivers);
      }
    }
    // The driver accepted this size, so there is no text to compare.
    if (!drivers) continue;
    if (size > kMax + kAllowance) {
      EXPECT_EQ(*drivers,
                fmt::format("Document 0 is too large for the cluster. Document is {} bytes, max is {}.", size, kMax));
    } else {
      EXPECT_EQ(*drivers, fmt::format("object to insert too large. size in bytes: {}, max size: {}", size, kMax));
    }
  }
}

TEST_F(ChainStoreTest, ATransactionTooLargeToStoreIsRefusedWithTheSavePrefix) {
  auto txn = pendingTxn("big");
  txn.Payload = std::string(17 * 1024 * 1024, 'p');
  // The message reports the length of the whole encoded document, which is more than the payload's
  // 17 MiB, so the expected number is taken from the encoder.
  auto encoded = EncodeTransaction(txn);
  ASSERT_TRUE(encoded.has_value());
  auto saved = repo.Transaction->Save(kCtx, txn);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Message(),
            fmt::format("error saving transaction: Document 0 is too large for the cluster. Document is {} bytes, "
                        "max is 16777216.",
                        encoded->Raw()->len));
  // The refusal must leave nothing behind under that id.
  auto got = repo.Transaction->Get(kCtx, "big");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST(ChainStoreUnreachableTest, ALargeDocumentMeetsTheSameServerSelectionFailureAsTheDriver) {
  const std::string uri = fmt::format("mongodb://127.0.0.1:{}/?serverSelectionTimeoutMS=400", storagetest::FreePort());
  const Document doc = documentOfSize("big", 17 * 1024 * 1024);
  // The size limit is something a server reports, so with no server to ask, even an oversized
  // document must fail on server selection and not on its size.
  const auto drivers = driverInsert(uri, kDb, "c", doc);
  ASSERT_TRUE(drivers.has_value());
  auto client = Client::Connect(uri);
  ASSERT_TRUE(client.has_value());
  // Started after Connect and the driver's own attempt, so only our insert is timed. With a
  // timeout of 400 ms, two waits in a row would take at least 800 ms, which is over the bound
  // below.
  const auto started = std::chrono::steady_clock::now();
  const auto ours = Collection(*client, kDb, "c").InsertOne(kCtx, doc);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(ours.has_value());
  EXPECT_EQ(ours.error().Message(), *drivers);
  EXPECT_EQ(drivers->rfind("No suitable servers found", 0), 0u) << *drivers;
  // One server-selection wait, not one for the size and another for the insert.
  EXPECT_LT(waited, 790ms);
}

// The stores of a chain whose store nobody serves; `options` go after the URI's "/".
Repository UnreachableChain(const std::string& options) {
  models::Chain chain;
  chain.MongoUri = fmt::format("mongodb://127.0.0.1:{}/{}", storagetest::FreePort(), options);
  chain.InternalId = kDb;
  auto repo = NewChainRepository(kCtx, chain);
  // The ASSERT macros need a function that returns void, so a failure here is thrown. Reaching the
  // return shows that the stores can be made without a server; the failure comes with the first
  // operation.
  if (!repo) throw std::runtime_error("NewChainRepository: " + repo.error().Message());
  return std::move(*repo);
}

TEST(ChainStoreUnreachableTest, OperationsFailWithTheirPrefixAfterServerSelection) {
  const Repository repo = UnreachableChain("?serverSelectionTimeoutMS=150");
  const std::string cause = "No suitable servers found";
  auto got = repo.Transaction->Get(kCtx, "x");
  ASSERT_FALSE(got.has_value());
  // rfind with position 0 tests for a prefix. Only the start is pinned, because the rest of the
  // driver's text depends on the port and the kind of connection failure.
  EXPECT_EQ(got.error().Message().rfind("error getting transaction: " + cause, 0), 0u) << got.error().Message();
  auto many = repo.TransactionType->GetMany(kCtx, {});
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().Message().rfind("error finding transaction types: " + cause, 0), 0u) << many.error().Message();
  auto last = repo.Block->GetLastLvl1(kCtx);
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().Message().rfind("error getting last lvl1 block: " + cause, 0), 0u);
  // A store nobody answers is a failure that may pass, for every kind of read and write.
  auto pending = repo.Transaction->GetMany(kCtx, {.Processed = false, .Limit = 2048, .Page = 1});
  auto head = repo.Block->GetLastLvl1Head(kCtx);
  auto updated = repo.Transaction->UpdateMany(kCtx, {pendingTxn("x")});
  // Reads of one record, lists, the head read and a bulk write are all covered, since each could
  // classify its error on its own path.
  for (const auto& failure :
       {got.error(), many.error(), last.error(), pending.error(), head.error(), updated.error()}) {
    EXPECT_TRUE(failure.Is(repos::ErrTransient())) << failure.Message();
    EXPECT_FALSE(failure.Is(repos::ErrDuplicateKey())) << failure.Message();
  }
}

TEST(ChainStoreUnreachableTest, AnExpiredDeadlineFailsBeforeTheServerIsAsked) {
  // Server selection would wait 30 s here: the deadline check must come first.
  const Repository repo = UnreachableChain("");
  // The deadline already lies in the past when the call begins, so it cannot pass merely because
  // the store is quick.
  const Context expired = kCtx.WithDeadline(Context::Clock::now() - 1ms);
  auto got = repo.Transaction->Get(expired, "x");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "error getting transaction: context deadline exceeded");
  auto saved = repo.Block->SaveLvl1(expired, block(1));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Message(), "error saving lvl1 block: context deadline exceeded");
  auto many = repo.Transaction->GetMany(expired, {});
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().Message(), "error finding transactions: context deadline exceeded");
}

TEST(ChainStoreUnreachableTest, UnparsableUriFailsWhenTheStoresAreMade) {
  models::Chain chain;
  chain.MongoUri = "not a uri";
  // Unlike an unreachable server, a URI that cannot be parsed is reported here and not by the
  // first operation.
  auto repo = NewChainRepository(kCtx, chain);
  ASSERT_FALSE(repo.has_value());
  EXPECT_EQ(repo.error().Message(),
            "error connecting to mongo: Invalid URI Schema, expecting 'mongodb://' or 'mongodb+srv://'");
}

TEST(BlockNumberFromTextTest, FollowsTheSignedDecimalRule) {
  struct Case {
    const char* text;
    int64_t number;
  };
  // A sign and digits must make up the whole text, otherwise the result is 0, even after a leading
  // space or a lone "+". Numbers out of range clamp instead of wrapping: 9223372036854775808 is
  // one above the int64 maximum and gives that maximum, and the negative side does the same at the
  // minimum.
  const Case cases[] = {{"7", 7},
                        {"007", 7},
                        {"+7", 7},
                        {"-7", -7},
                        {"", 0},
                        {"+", 0},
                        {"abc", 0},
                        {"7a", 0},
                        {" 7", 0},
                        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
                        {"9223372036854775808", std::numeric_limits<int64_t>::max()},
                        {"99999999999999999999999", std::numeric_limits<int64_t>::max()},
                        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
                        {"-9223372036854775809", std::numeric_limits<int64_t>::min()}};
  for (const auto& c : cases) EXPECT_EQ(BlockNumberFromText(c.text), c.number) << '"' << c.text << '"';
}

}  // namespace
}  // namespace vantrel::mongodb
