/*
 * Loads known-answer rows from a text fixture, picked by their first word, and converts between
 * hex fields and bytes so that tests can compare them.
 */
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Reader of tests/fixtures/crypto_vectors.txt (made by gen_crypto_vectors.py beside it).
namespace vantrel::crypto::testing {

inline std::vector<std::vector<std::string>> LoadVectors(const std::string& kind) {
  const std::string path = std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/crypto_vectors.txt";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> cols;
    // Splitting on whitespace would lose an empty column and shift those after it, which is why
    // empty fields are written as "-".
    for (std::string w; words >> w;) cols.push_back(w);
    // The kind is matched as a whole word and then dropped, so column 0 of a returned row is the
    // first value after it.
    if (!cols.empty() && cols[0] == kind) rows.emplace_back(cols.begin() + 1, cols.end());
  }
  return rows;
}

// The bytes of a hex field; "-" is the empty text.
inline std::string Unhex(const std::string& hex) {
  if (hex == "-") return "";
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

template <class Bytes>
std::string Hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // The cast matters for char bytes: a negative one would otherwise index before the digits.
    out.push_back(digits[static_cast<uint8_t>(b) >> 4]);
    out.push_back(digits[static_cast<uint8_t>(b) & 0xF]);
  }
  return out;
}

}  // namespace vantrel::crypto::testing
