// Prints the cost of each step of sealing one transaction and, at the end, the overhead of
// the whole per-transaction path over the bare library signature, measured in pairs.
//
//   build/bench/crypto/crypto_bench [--benchmark_repetitions=5 ...]
#include <benchmark/benchmark.h>
#include <secp256k1.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "pkg/crypto/crypto.hpp"
#include "pkg/crypto/hash.hpp"
#include "pkg/crypto/sign.hpp"

namespace {

using namespace vantrel;

const char kKeyText[] = "9p2sYQzHxA4qjkLdGmL3eUcZ8bTnRvWs6fKy1oPhMNx";

models::Transaction typicalTransaction() {
  models::Transaction tx;
  tx.Header.TxnId = "0f8b9c2e-3a41-4c6b-9d2e-7a1b2c3d4e5f";
  tx.Header.TxnType = "ping";
  tx.Header.VtId = "rnvskV6szKgv4qkRtXpTnW2X9Kpt26J3TfWUbmJ3TaKM";
  tx.Header.Tag = "demo";
  tx.Header.Timestamp = "1699999998";
  tx.Payload = R"({"amount":12.5,"items":[1,2,3],"note":"\u003cok\u003e","to":"account-000123"})";
  return tx;
}

crypto::PrivateKey key() { return std::move(crypto::ParsePrivateKey(kKeyText)->privateKey); }

// The library alone: one signature with its default RFC 6979 nonce, serialised in DER.
void BM_BareSecp256k1Signature(benchmark::State& state) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  const crypto::PrivateKey k = key();
  std::array<unsigned char, 32> digest{};
  for (auto _ : state) {
    ++digest[0];  // a different message each time, as in a real pass
    secp256k1_ecdsa_signature sig;
    benchmark::DoNotOptimize(secp256k1_ecdsa_sign(ctx, &sig, digest.data(), k.Bytes().data(), nullptr, nullptr));
    std::array<unsigned char, 72> der{};
    size_t size = der.size();
    benchmark::DoNotOptimize(secp256k1_ecdsa_signature_serialize_der(ctx, der.data(), &size, &sig));
  }
  secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_BareSecp256k1Signature);

// Our signer on a ready hash: the library call plus normalising, DER and Base64.
void BM_SignHash(benchmark::State& state) {
  const crypto::PrivateKey k = key();
  crypto::Hash32 digest{};
  for (auto _ : state) {
    ++digest[0];
    benchmark::DoNotOptimize(crypto::SignHash(k, digest));
  }
}
BENCHMARK(BM_SignHash);

void BM_TwoTransactionHashes(benchmark::State& state) {
  const models::Transaction tx = typicalTransaction();
  for (auto _ : state) {
    const crypto::Hash32 full = crypto::HashFullTransaction(tx);
    benchmark::DoNotOptimize(crypto::HashStrippedTransaction(tx, full));
  }
}
BENCHMARK(BM_TwoTransactionHashes);

void BM_SignTransaction(benchmark::State& state) {
  const crypto::PrivateKey k = key();
  models::Transaction tx = typicalTransaction();
  uint64_t n = 0;
  for (auto _ : state) {
    tx.Header.Timestamp = std::to_string(1699999998 + (n++ & 1023));
    benchmark::DoNotOptimize(crypto::SignTransaction(k, tx));
  }
}
BENCHMARK(BM_SignTransaction);

void BM_StrippedText(benchmark::State& state) {
  models::Transaction tx = typicalTransaction();
  (void)crypto::SignTransaction(key(), tx);
  for (auto _ : state) benchmark::DoNotOptimize(tx.EncodeJsonStripped());
}
BENCHMARK(BM_StrippedText);

// What the block producer does per transaction: sign it (two hashes, one signature, two
// Base64 texts) and render its stripped text.
void BM_SealOneTransaction(benchmark::State& state) {
  const crypto::PrivateKey k = key();
  models::Transaction tx = typicalTransaction();
  uint64_t n = 0;
  for (auto _ : state) {
    tx.Header.Timestamp = std::to_string(1699999998 + (n++ & 1023));  // a different hash each time
    benchmark::DoNotOptimize(crypto::SignTransaction(k, tx));
    benchmark::DoNotOptimize(tx.EncodeJsonStripped());
  }
}
BENCHMARK(BM_SealOneTransaction);

// The overhead in one figure that survives a busy machine: rounds that time a batch of bare
// signatures and a batch of seals back to back (in alternating order), in thread CPU time;
// the median of the per-round ratios.
double threadCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void printPairedOverhead() {
  constexpr int kRounds = 41;
  constexpr int kBatch = 100;
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  const crypto::PrivateKey k = key();
  models::Transaction tx = typicalTransaction();
  std::array<unsigned char, 32> digest{};
  uint64_t n = 0;

  const auto bareBatch = [&] {
    const double start = threadCpuNanos();
    for (int i = 0; i < kBatch; ++i) {
      ++digest[0];
      secp256k1_ecdsa_signature sig;
      benchmark::DoNotOptimize(secp256k1_ecdsa_sign(ctx, &sig, digest.data(), k.Bytes().data(), nullptr, nullptr));
      std::array<unsigned char, 72> der{};
      size_t size = der.size();
      benchmark::DoNotOptimize(secp256k1_ecdsa_signature_serialize_der(ctx, der.data(), &size, &sig));
    }
    return (threadCpuNanos() - start) / kBatch;
  };
  const auto sealBatch = [&] {
    const double start = threadCpuNanos();
    for (int i = 0; i < kBatch; ++i) {
      tx.Header.Timestamp = std::to_string(1699999998 + (n++ & 1023));
      benchmark::DoNotOptimize(crypto::SignTransaction(k, tx));
      benchmark::DoNotOptimize(tx.EncodeJsonStripped());
    }
    return (threadCpuNanos() - start) / kBatch;
  };

  std::vector<double> ratios, bares, seals;
  for (int round = 0; round < kRounds; ++round) {
    double bare = 0, seal = 0;
    if (round % 2 == 0) {
      bare = bareBatch();
      seal = sealBatch();
    } else {
      seal = sealBatch();
      bare = bareBatch();
    }
    bares.push_back(bare);
    seals.push_back(seal);
    ratios.push_back(seal / bare);
  }
  secp256k1_context_destroy(ctx);
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf(
      "\nPaired CPU time (median of %d rounds of %d each): seal one transaction %.0f ns, "
      "bare libsecp256k1 signature %.0f ns, overhead %+.1f %%\n",
      kRounds, kBatch, median(seals), median(bares), 100.0 * (median(ratios) - 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printPairedOverhead();
}
