// transproc_bench: how long one sealing pass takes for N pending transactions, beside
// what N bare signatures cost on one core, measured in the same run.
//
//   transproc_bench [--quick]
//
// Prints one line per N:
//   N=<n> pass_ms=<t> sealed=<k> threads=<h> sign1core_ms=<s> seal_rate=<k/t>/s
//   sign_rate_1core=<n/s>/s ratio=<seal_rate/sign_rate_1core>
// and one line of per-stage times. "one full block" fills the store with more transactions than one block holds and
// seals what fits (about 37,000 typical transactions).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/crypto/crypto.hpp"
#include "pkg/crypto/sign.hpp"
#include "pkg/services/transproc/processor.hpp"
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

PassResult TimeOnePass(size_t pending) {
  transproctest::FakeChain store;
  for (size_t i = 0; i < pending; ++i) store.txns->Insert(TypicalPending(i));
  models::Chain chain;
  chain.PublicId = kChainId;
  chain.PrivateKey = kBenchKey;
  chain.Level = models::Level(1);
  auto processor = transproc::NewProcessor(chain, store.repo, nullptr, {.BlockClock = [] { return uint64_t{1}; }});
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

void Report(const char* label, size_t pending, const crypto::PrivateKey& key) {
  const PassResult pass = TimeOnePass(pending);
  const double signMs = SignOneCoreMs(key, pass.sealed);
  const double sealRate = pass.sealed / (pass.ms / 1000.0);
  const double signRate = pass.sealed / (signMs / 1000.0);
  std::printf("%-10s N=%zu pass_ms=%.1f sealed=%zu threads=%u sign1core_ms=%.1f seal_rate=%.0f/s "
              "sign_rate_1core=%.0f/s ratio=%.2f\n",
              label, pending, pass.ms, pass.sealed, std::thread::hardware_concurrency(), signMs, sealRate, signRate,
              sealRate / signRate);
  std::printf("           stages_ms collect=%.1f (sign=%.1f) create_block=%.1f update_block_ids=%.1f "
              "mark_processed=%.1f\n",
              Ms(pass.stages.Collect), Ms(pass.stages.Sign), Ms(pass.stages.CreateBlock),
              Ms(pass.stages.UpdateBlockIds), Ms(pass.stages.MarkProcessed));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  auto keys = crypto::ParsePrivateKey(kBenchKey);
  if (!keys) {
    std::fprintf(stderr, "transproc_bench: %s\n", keys.error().Message().c_str());
    return 1;
  }
  Report("N=1000", 1000, keys->privateKey);
  // More than one block holds: the pass seals one full block.
  Report("fullblock", quick ? 40000 : 45000, keys->privateKey);
  return 0;
}
