// Cost of the record codecs, and of the chain store's hot reads against a dev store:
// the processor's GetLastLvl1 once per block and GetMany of pending transactions,
// the API's Get of one transaction.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>

#include "pkg/repos/datastore/mongodb/codec.hpp"
#include "pkg/repos/datastore/mongodb/mongo.hpp"
#include "tests/support/devstore_process.hpp"

namespace vantrel::mongodb {
namespace {

using namespace std::chrono_literals;

// The id is derived from i alone: sampleTxn(1000) gets "00001000-0000-4000-8000-000000000000". A
// benchmark can therefore rebuild the id of a seeded transaction without keeping it, and different
// values of i below 100000000 give different ids of the same length.
models::Transaction sampleTxn(int i) {
  models::Transaction txn;
  txn.Id = fmt::format("{:08}-0000-4000-8000-000000000000", i);
  txn.Created = models::Time{} + 1700000000123ms;
  txn.Modified = txn.Created;
  txn.Header = {"tag", "rnvskV6szKgv4qkRtXpTnW2X9Kpt26J3TfWUbmJ3TaKM", txn.Id, "", "", "transfer", "1700000000"};
  txn.Payload = std::string(256, 'p');
  txn.Version = "2";
  return txn;
}

// The block's size is set almost wholly by `txns`, at 500 bytes an entry: 4 entries hold 2,000
// bytes of text, 32768 hold 16,384,000.
models::Lvl1Block sampleBlock(uint64_t number, size_t txns) {
  models::Lvl1Block b;
  b.Id = number;
  b.Vtrn = "Block::L1::AtRest";
  b.Header = {std::to_string(number), "vt", models::Level{1}, "", "", "1700000000"};
  b.Proof = {"", std::string(96, 's'), "trust"};
  b.Transactions = std::vector<std::string>(txns, std::string(500, 't'));
  b.Version = "1";
  return b;
}

void BM_EncodeTransaction(benchmark::State& state) {
  auto txn = sampleTxn(1);
  // DoNotOptimize makes the compiler treat the result as used, otherwise it could drop the
  // encoding being timed.
  for (auto _ : state) benchmark::DoNotOptimize(EncodeTransaction(txn));
}
BENCHMARK(BM_EncodeTransaction);

void BM_DecodeTransaction(benchmark::State& state) {
  // Encoded once, ahead of the loop, so that only the decoding is timed.
  auto doc = EncodeTransaction(sampleTxn(1));
  for (auto _ : state) benchmark::DoNotOptimize(DecodeTransaction(doc->View()));
}
BENCHMARK(BM_DecodeTransaction);

void BM_EncodeBlock(benchmark::State& state) {
  auto block = sampleBlock(340000000, static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(EncodeLvl1Block(block));
}
BENCHMARK(BM_EncodeBlock)->Arg(1)->Arg(2048)->Arg(32768)->Unit(benchmark::kMicrosecond);

// A dev store shared by the store benchmarks, filled once.
struct Fixture {
  vantrel::testing::DevstoreProcess store;
  // Declared after `store`, so it is destroyed before the server it talks to is stopped.
  Repository repo;
  static constexpr int kBlocks = 5000;
  static constexpr int kTxns = 2048;

  Fixture() {
    models::Chain chain;
    chain.MongoUri = store.Uri();
    chain.InternalId = "bench";
    repo = *NewChainRepository(Context::Background(), chain);
    // The ids run from 340000000 to 340004999, each block with 4 transactions, so the newest block
    // stays small.
    for (int i = 0; i < kBlocks; ++i) {
      if (!repo.Block->SaveLvl1(Context::Background(), sampleBlock(340000000 + static_cast<uint64_t>(i), 4))) {
        throw std::runtime_error("seeding blocks failed");
      }
    }
    // Has to stay in step with the readers: BM_GetTransaction looks up number 1000, and
    // BM_GetManyPending expects exactly 2048 results.
    for (int i = 0; i < kTxns; ++i) {
      if (!repo.Transaction->Save(Context::Background(), sampleTxn(i))) throw std::runtime_error("seeding failed");
    }
  }
};

// The first caller starts the store and seeds it. Callers fetch the fixture before their timed
// loop, which keeps the seeding out of the measurement.
Fixture& fixture() {
  // Destroyed as the program ends, which stops its dev store.
  static Fixture f;
  return f;
}

void BM_GetLastLvl1(benchmark::State& state) {
  auto& repo = fixture().repo;
  for (auto _ : state) {
    auto last = repo.Block->GetLastLvl1(Context::Background());
    // The outer test catches a failed read, the inner one a read that found no block.
    if (!last || !*last) state.SkipWithError("no last block");
  }
}
BENCHMARK(BM_GetLastLvl1)->Unit(benchmark::kMicrosecond);

void BM_GetTransaction(benchmark::State& state) {
  auto& repo = fixture().repo;
  for (auto _ : state) {
    auto txn = repo.Transaction->Get(Context::Background(), sampleTxn(1000).Id);
    if (!txn || !*txn) state.SkipWithError("no transaction");
  }
}
BENCHMARK(BM_GetTransaction)->Unit(benchmark::kMicrosecond);

void BM_GetManyPending(benchmark::State& state) {
  auto& repo = fixture().repo;
  models::GetManyTransactionOpts opts;
  // The seeded transactions are never marked as processed here, so page 1 with a limit of 2048
  // returns the whole set.
  opts.Processed = false;
  opts.Limit = 2048;
  opts.Page = 1;
  for (auto _ : state) {
    auto txns = repo.Transaction->GetMany(Context::Background(), opts);
    if (!txns || txns->size() != 2048) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_GetManyPending)->Unit(benchmark::kMillisecond);

// The processor's GetLastLvl1 once a chain holds a full block: the whole block (about 16
// MB) comes back, though a pass uses only its number and proof.
void BM_GetLastLvl1OfAFullBlock(benchmark::State& state) {
  // Kept apart from the shared fixture, whose thousands of small blocks are not wanted here. It is
  // static because the library may call this function several times while it settles on an
  // iteration count.
  static vantrel::testing::DevstoreProcess store;
  static const Repository repo = [] {
    models::Chain chain;
    chain.MongoUri = store.Uri();
    chain.InternalId = "full";
    auto stores = NewChainRepository(Context::Background(), chain);
    if (!stores) throw std::runtime_error("making the chain stores: " + stores.error().Message());
    auto block = sampleBlock(340000000, 35000);
    // 35000 texts of 440 bytes make 15,400,000 bytes. At sampleBlock's 500 bytes they would make
    // 17,500,000, more than the 16 MiB (16,777,216 bytes) MongoDB allows in one document.
    for (auto& text : *block.Transactions) text.resize(440, 't');
    if (!stores->Block->SaveLvl1(Context::Background(), block))
      throw std::runtime_error("seeding the full block failed");
    return *stores;
  }();
  for (auto _ : state) {
    auto last = repo.Block->GetLastLvl1(Context::Background());
    if (!last || !*last) state.SkipWithError("no last block");
  }
}
BENCHMARK(BM_GetLastLvl1OfAFullBlock)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel::mongodb

BENCHMARK_MAIN();
