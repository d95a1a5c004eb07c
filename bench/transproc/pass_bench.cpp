// transproc_bench: how long one sealing pass takes for N pending transactions, beside
// what N bare signatures cost on one core, measured in the same run.
//
//   transproc_bench [--quick] [--rounds N] [--replica-set]
//
// For N = 1,000 and for one full block (the store holds more than one block takes; the
// pass seals what fits, about 37,000 typical transactions), against an in-memory store
// and against a dev store of its own (left out with --quick, the short run), prints:
//   <label> store=<s> N=<n> pass_ms=<t> sealed=<k> threads=<h> sign1core_ms=<s>
//           seal_rate=<k/t>/s sign_rate_1core=<k/s>/s ratio=<seal_rate/sign_rate_1core>
// and one line of per-stage times. sign1core is the bare cost of k signatures on one
// core, measured right after the pass. With --rounds N, the full block is measured N
// times, each on a store of its own, printed as round1 ... roundN, and the fullblock
// line gives the medians: of the pass times, of the signing times, and the median seal
// rate against the median signing rate. Last, on the dev store, the full block's pass in
// lease mode (the lease held, its gate asked before each write, the updates in slices)
// beside the same pass without a gate, in alternating rounds:
//   lease     store=devstore N=<n> rounds=<r> on_pass_ms=<t> lease_pass_ms=<t> ratio=<on_ms/lease_ms>
//             on_updates_ms=<t> lease_updates_ms=<t>   (the two bulk updates of each pass)
//
// With --replica-set, only the full block on a dev store, in alternating rounds on a
// standalone one (store=standalone), on one started with --replSet rs0 and reached
// through ?replicaSet=rs0 (store=replset: the driver's replica-set path with retryable
// writes), and on a standalone one through ?w=1 (store=w1). The first two connection
// strings name no write concern, so they ask for the node's default, w: "majority" with
// journaling; the third names the acknowledgement a server gives by default.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/crypto/crypto.hpp"
#include "pkg/crypto/sign.hpp"
#include "pkg/repos/datastore/mongodb/mongo.hpp"
#include "pkg/services/sealing/lease.hpp"
#include "pkg/services/sealing/lease_gate.hpp"
#include "pkg/services/transproc/processor.hpp"
#include "tests/support/devstore_process.hpp"
#include "tests/transproc/fake_stores.hpp"

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;

constexpr const char* kBenchKey = "4wBqpZM9xaSheZzJSMawUKKwhdpChKbZ5eu5ky4Vigw";
constexpr const char* kChainId = "rnvskV6szKgv4qkRtXpTnW2X9Kpt26J3TfWUbmJ3TaKM";

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A transaction as the API stores it: a UUID id, a short tag, a small payload.
models::Transaction TypicalPending(size_t i) {
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "%08zx-3a41-4c6b-9d2e-%012zx", i, i * 7919);
  models::Transaction txn;
  txn.Id = uuid;
  txn.Header.TxnId = uuid;
  txn.Header.TxnType = "payment";
  txn.Header.VtId = kChainId;
  txn.Header.Tag = "order-" + std::to_string(i);
  txn.Header.Timestamp = std::to_string(1767052800 + i % 5);
  txn.Payload = "{\"amount\":" + std::to_string(i % 1000) + ".25,\"note\":\"bench\"}";
  txn.Version = "2";
  return txn;
}

// The bare cost of `n` signatures over distinct hashes on the calling thread.
double SignOneCoreMs(const crypto::PrivateKey& key, size_t n) {
  std::vector<crypto::Hash32> hashes(n);
  for (size_t i = 0; i < n; ++i) {
    for (size_t b = 0; b < 32; ++b) hashes[i][b] = static_cast<uint8_t>((i * 31 + b * 17) >> (b % 8));
    std::memcpy(hashes[i].data(), &i, sizeof i);
  }
  const auto start = Clock::now();
  for (const auto& h : hashes) {
    auto sig = crypto::SignHash(key, h);
    if (!sig) {
      std::fprintf(stderr, "transproc_bench: signing failed: %s\n", sig.error().Message().c_str());
      std::exit(1);
    }
  }
  return MillisecondsSince(start);
}

struct PassResult {
  double ms = 0;
  size_t sealed = 0;
  transproc::PassTimings stages;
};

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A chain's stores for one measured pass, filled with `pending` transactions.
class BenchChain {
 public:
  virtual ~BenchChain() = default;
  [[nodiscard]] virtual std::shared_ptr<const repos::Repository> Repo() const = 0;
};

class MemoryChain : public BenchChain {
 public:
  explicit MemoryChain(size_t pending) {
    for (size_t i = 0; i < pending; ++i) store_.txns->Insert(TypicalPending(i));
  }
  std::shared_ptr<const repos::Repository> Repo() const override { return store_.repo; }

 private:
  transproctest::FakeChain store_;
};

// How a dev store is started and reached: its further flags and what its connection
// string adds to mongodb://127.0.0.1:PORT.
struct StoreSide {
  std::vector<std::string> flags;
  std::string uriSuffix;
};

// A dev store of its own, with the indexes an operator gives a chain's transactions.
class DevstoreChain : public BenchChain {
 public:
  explicit DevstoreChain(size_t pending, const StoreSide& side = {}) : devstore_({.extraArgs = side.flags}) {
    const std::string uri = devstore_.Uri() + side.uriSuffix;
    const Context ctx = Context::Background();
    models::Chain chain;
    chain.InternalId = "chain_bench";
    chain.MongoUri = uri;
    auto client = Require(mongodb::Client::Connect(uri), "connecting to the dev store");
    const auto txns = mongodb::Database(client, chain.InternalId).GetCollection("transactions");
    Require(txns.CreateIndex(ctx, "header.txnId", true), "creating the index on header.txnId");
    Require(txns.CreateIndex(ctx, "processed", false), "creating the index on processed");
    auto stores = Require(mongodb::NewChainRepository(ctx, chain), "making the chain stores");
    for (size_t i = 0; i < pending; ++i) Require(stores.Transaction->Save(ctx, TypicalPending(i)), "seeding");
    auto repo = std::make_shared<repos::Repository>();
    repo->Transaction = stores.Transaction;
    repo->Block = stores.Block;
    repo_ = repo;
  }
  std::shared_ptr<const repos::Repository> Repo() const override { return repo_; }

 private:
  template <class T>
  static T Require(Result<T> result, const char* step) {
    if (!result) Die(step, result.error());
    return std::move(*result);
  }
  static void Require(Status status, const char* step) {
    if (!status) Die(step, status.error());
  }
  [[noreturn]] static void Die(const char* step, const Error& err) {
    std::fprintf(stderr, "transproc_bench: %s: %s\n", step, err.Message().c_str());
    std::exit(1);
  }

  vantrel::testing::DevstoreProcess devstore_;
  std::shared_ptr<const repos::Repository> repo_;
};

class ReplicaSetChain : public DevstoreChain {
 public:
  explicit ReplicaSetChain(size_t pending) : DevstoreChain(pending, {{"--replSet", "rs0"}, "/?replicaSet=rs0"}) {}
};

class AcknowledgedOnlyChain : public DevstoreChain {
 public:
  explicit AcknowledgedOnlyChain(size_t pending) : DevstoreChain(pending, {{}, "/?w=1"}) {}
};

PassResult TimeOnePass(const BenchChain& store, std::shared_ptr<const transproc::PassGate> gate = nullptr) {
  models::Chain chain;
  chain.PublicId = kChainId;
  chain.PrivateKey = kBenchKey;
  chain.Level = models::Level(1);
  auto processor = transproc::NewProcessor(chain, store.Repo(), nullptr,
                                           {.BlockClock = [] { return uint64_t{1}; }, .Gate = std::move(gate)});
  if (!processor) {
    std::fprintf(stderr, "transproc_bench: %s\n", processor.error().Message().c_str());
    std::exit(1);
  }
  const auto start = Clock::now();
  if (auto passed = (*processor)->_processTransactions(); !passed) {
    std::fprintf(stderr, "transproc_bench: pass failed: %s\n", passed.error().Message().c_str());
    std::exit(1);
  }
  return {MillisecondsSince(start), (*processor)->SignedTxns().size(), (*processor)->Timings()};
}

// One pass and, right after it, the same number of bare signatures on one core.
struct Round {
  PassResult pass;
  double signMs = 0;
  [[nodiscard]] double SealRate() const { return pass.sealed / (pass.ms / 1000.0); }
  [[nodiscard]] double SignRate() const { return pass.sealed / (signMs / 1000.0); }
};

Round MeasureRound(const BenchChain& store, const crypto::PrivateKey& key) {
  Round round;
  round.pass = TimeOnePass(store);
  round.signMs = SignOneCoreMs(key, round.pass.sealed);
  return round;
}

void PrintRound(const std::string& label, const char* storeName, size_t pending, const PassResult& pass, double signMs,
                double sealRate, double signRate) {
  std::printf(
      "%-9s store=%-8s N=%zu pass_ms=%.1f sealed=%zu threads=%u sign1core_ms=%.1f seal_rate=%.0f/s "
      "sign_rate_1core=%.0f/s ratio=%.2f\n",
      label.c_str(), storeName, pending, pass.ms, pass.sealed, std::thread::hardware_concurrency(), signMs, sealRate,
      signRate, sealRate / signRate);
  std::printf(
      "          stages_ms collect=%.1f (sign=%.1f) create_block=%.1f update_block_ids=%.1f "
      "mark_processed=%.1f\n",
      Ms(pass.stages.Collect), Ms(pass.stages.Sign), Ms(pass.stages.CreateBlock), Ms(pass.stages.UpdateBlockIds),
      Ms(pass.stages.MarkProcessed));
  std::fflush(stdout);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Measures one round on a fresh `Store` and prints it as round<r> when there are several.
template <class Store>
void RunRound(std::vector<Round>& done, const char* storeName, size_t pending, int rounds,
              const crypto::PrivateKey& key) {
  done.push_back(MeasureRound(Store(pending), key));
  const Round& round = done.back();
  if (rounds > 1) {
    PrintRound("round" + std::to_string(done.size()), storeName, pending, round.pass, round.signMs, round.SealRate(),
               round.SignRate());
  }
}

// Under `label`, the median seal rate of `done` against the median signing rate, with the
// stages of the round whose pass took the median time.
void PrintMedians(const char* label, const char* storeName, size_t pending, const std::vector<Round>& done) {
  std::vector<double> passMs, signMs, sealRates, signRates;
  for (const Round& round : done) {
    passMs.push_back(round.pass.ms);
    signMs.push_back(round.signMs);
    sealRates.push_back(round.SealRate());
    signRates.push_back(round.SignRate());
  }
  std::vector<Round> byPass = done;
  std::sort(byPass.begin(), byPass.end(), [](const Round& a, const Round& b) { return a.pass.ms < b.pass.ms; });
  PassResult median = byPass[byPass.size() / 2].pass;
  median.ms = Median(passMs);
  PrintRound(label, storeName, pending, median, Median(signMs), Median(sealRates), Median(signRates));
}

// `rounds` rounds, each on a store of its own, printed as round1, round2, ... and then
// their medians under `label`. One round is printed under `label` alone.
template <class Store>
void Report(const char* label, const char* storeName, size_t pending, int rounds, const crypto::PrivateKey& key) {
  std::vector<Round> done;
  for (int r = 1; r <= rounds; ++r) RunRound<Store>(done, storeName, pending, rounds, key);
  PrintMedians(label, storeName, pending, done);
}

// The same as Report for a standalone dev store, one presenting itself as a replica set
// and a standalone one through w=1, their rounds alternating so that all meet the machine
// in the same states.
void ReportReplicaSetSides(const char* label, size_t pending, int rounds, const crypto::PrivateKey& key) {
  std::vector<Round> standalone, replicaSet, acknowledgedOnly;
  for (int r = 1; r <= rounds; ++r) {
    RunRound<DevstoreChain>(standalone, "standalone", pending, rounds, key);
    RunRound<ReplicaSetChain>(replicaSet, "replset", pending, rounds, key);
    RunRound<AcknowledgedOnlyChain>(acknowledgedOnly, "w1", pending, rounds, key);
  }
  PrintMedians(label, "standalone", pending, standalone);
  PrintMedians(label, "replset", pending, replicaSet);
  PrintMedians(label, "w1", pending, acknowledgedOnly);
}

// A node's lease on the chain, taken (as its keeper would after a successful write).
std::shared_ptr<const transproc::PassGate> HeldLease() {
  auto lease = std::make_shared<sealing::Lease>(
      kChainId, "bench:1:0000000000000001", sealing::LeaseTimesFor(std::chrono::seconds(15), std::chrono::seconds(5)));
  auto [plan, change] = lease->Plan(std::nullopt);
  static_cast<void>(change);
  static_cast<void>(lease->Settle(plan, sealing::LeaseWrite::Applied));
  return std::make_shared<sealing::LeaseGate>(std::move(lease));
}

// The full block's pass with a held lease beside the pass without one, alternating.
void CompareLease(size_t pending, int rounds) {
  std::vector<double> onMs, leaseMs, onUpdateMs, leaseUpdateMs;
  const auto updates = [](const PassResult& pass) {
    return Ms(pass.stages.UpdateBlockIds) + Ms(pass.stages.MarkProcessed);
  };
  for (int r = 1; r <= rounds; ++r) {
    const PassResult on = TimeOnePass(DevstoreChain(pending));
    // The lease is taken once the store is seeded, as a node holds it when its pass begins.
    const DevstoreChain store(pending);
    const PassResult leased = TimeOnePass(store, HeldLease());
    if (leased.sealed != on.sealed) {
      std::fprintf(stderr, "transproc_bench: the pass with a held lease sealed %zu transactions, without one %zu\n",
                   leased.sealed, on.sealed);
      std::exit(1);
    }
    onMs.push_back(on.ms);
    leaseMs.push_back(leased.ms);
    onUpdateMs.push_back(updates(on));
    leaseUpdateMs.push_back(updates(leased));
  }
  const double on = Median(onMs);
  const double leased = Median(leaseMs);
  std::printf(
      "lease     store=devstore N=%zu rounds=%d on_pass_ms=%.1f lease_pass_ms=%.1f ratio=%.3f "
      "on_updates_ms=%.1f lease_updates_ms=%.1f\n",
      pending, rounds, on, leased, on / leased, Median(onUpdateMs), Median(leaseUpdateMs));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool withDevstore = true;
  bool replicaSetSides = false;
  int rounds = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      withDevstore = false;
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      rounds = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--replica-set") == 0) {
      replicaSetSides = true;
    } else {
      std::fprintf(stderr, "usage: transproc_bench [--quick] [--rounds N] [--replica-set]\n");
      return 2;
    }
  }
  auto keys = crypto::ParsePrivateKey(kBenchKey);
  if (!keys) {
    std::fprintf(stderr, "transproc_bench: %s\n", keys.error().Message().c_str());
    return 1;
  }
  // More pending transactions than one block holds: the pass seals one full block.
  constexpr size_t kOverFullBlock = 40000;
  if (replicaSetSides) {
    ReportReplicaSetSides("fullblock", kOverFullBlock, rounds, keys->privateKey);
    return 0;
  }
  Report<MemoryChain>("N=1000", "memory", 1000, 1, keys->privateKey);
  if (withDevstore) Report<DevstoreChain>("N=1000", "devstore", 1000, 1, keys->privateKey);
  Report<MemoryChain>("fullblock", "memory", kOverFullBlock, rounds, keys->privateKey);
  if (withDevstore) Report<DevstoreChain>("fullblock", "devstore", kOverFullBlock, rounds, keys->privateKey);
  if (withDevstore) CompareLease(kOverFullBlock, rounds);
  return 0;
}
