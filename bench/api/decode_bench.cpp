// Decodes one submission body of each shape below (about 100 MiB, the node's body limit)
// and prints the time taken and the growth of the process's peak resident memory.
// Run each shape in its own process for clean peaks: api_decode_bench SHAPE [MiB].
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "pkg/services/webserver/api/v1/transaction.hpp"

namespace {

long peakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// A body {"txn_type":"t","payload":…} whose payload repeats `item` up to about `bytes`.
std::string body(std::size_t bytes, const std::string& open, const std::string& item, const std::string& close) {
  std::string text = "{\"txn_type\":\"t\",\"payload\":" + open;
  while (text.size() + item.size() + close.size() + 1 < bytes) text += item + ",";
  text += item + close + "}";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, std::function<std::string(std::size_t)>> shapes = {
      {"numbers", [](std::size_t n) { return body(n, "[", "1", "]"); }},
      {"strings", [](std::size_t n) { return body(n, "[", "\"abcdefghijklmnopqrstuvwxyz\"", "]"); }},
      {"object",
       [](std::size_t n) {
         std::string text = "{\"txn_type\":\"t\",\"payload\":{";
         for (std::size_t i = 0; text.size() < n; ++i)
           text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
         text += "\"end\":0}}";
         return text;
       }},
      {"records", [](std::size_t n) { return body(n, "[", "{\"id\":12,\"name\":\"n\",\"tags\":[1,2]}", "]"); }},
      {"text", [](std::size_t n) { return "{\"txn_type\":\"t\",\"payload\":\"" + std::string(n, 'p') + "\"}"; }},
  };
  if (argc < 2 || !shapes.contains(argv[1])) {
    std::fprintf(stderr, "usage: api_decode_bench numbers|strings|object|records|text [MiB, default 100]\n");
    return 1;
  }
  const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  const std::string text = shapes.at(argv[1])(mib << 20);
  const long before = peakRssMiB();
  const auto start = std::chrono::steady_clock::now();
  vantrel::v1::TransactionCreateV1 target;
  auto end = vantrel::http::DecodeFirstJsonValue(text, target);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!end) {
    std::fprintf(stderr, "decoding failed: %s\n", end.error().Message().c_str());
    return 1;
  }
  std::printf("%-8s body %4zu MiB  decode %6.2f s  peak memory +%ld MiB\n", argv[1], text.size() >> 20, seconds,
              peakRssMiB() - before);
  return 0;
}
