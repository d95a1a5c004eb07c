// Prints the cost of each step of sealing one transaction and, at the end, the overhead of
// the whole per-transaction path over the bare library signature.
//
//   build/bench/crypto/crypto_bench [--benchmark_repetitions=5 ...]
#include <benchmark/benchmark.h>
#include <secp256k1.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>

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

void BM_TwoTransactionHashes(benchmark::State& state) {
  const models::Transaction tx = typicalTransaction();
  for (auto _ : state) {
    const crypto::Hash32 full = crypto::HashFullTransaction(tx);
    benchmark::DoNotOptimize(crypto::HashStrippedTransaction(tx, full));
  }
}
BENCHMARK(BM_TwoTransactionHashes);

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

// Console output plus, at the end, the seal path's overhead over the bare signature.
class OverheadReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median") {
        nanos_[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto bare = nanos_.find("BM_BareSecp256k1Signature");
    auto seal = nanos_.find("BM_SealOneTransaction");
    if (bare == nanos_.end() || seal == nanos_.end()) return;
    std::printf("\nseal one transaction: %.0f ns, bare libsecp256k1 signature: %.0f ns, overhead: %+.1f %%\n",
                seal->second, bare->second, 100.0 * (seal->second / bare->second - 1.0));
  }

 private:
  std::map<std::string, double> nanos_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  OverheadReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
