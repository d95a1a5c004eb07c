// Payload texts checked against tests/fixtures/json_vectors.txt, made by
// gen_json_vectors.py with its own implementation of the rules on Python's json decoder.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "models/transaction_encoding.hpp"
#include "pkg/utils/json/parser.hpp"
#include "pkg/utils/json/writer.hpp"
#include "pkg/utils/strings/to_bytes.hpp"

namespace vantrel::models {
namespace {

struct Vector {
  std::string input;
  std::string expected;
};

std::string unhex(const std::string& hex) {
  // The columns are split at whitespace, so an empty text cannot stand in the file as itself; a
  // lone dash marks it.
  if (hex == "-") return "";
  std::string out;
  // Two digits make one byte: "3c62" gives "<b". An unpaired last digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<Vector> load(const std::string& kind) {
  std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/json_vectors.txt");
  std::vector<Vector> rows;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string k, input, expected;
    words >> k >> input >> expected;
    if (k == kind) rows.push_back({unhex(input), unhex(expected)});
  }
  return rows;
}

TEST(PayloadVectorsTest, FullFormPayloadMember) {
  const auto rows = load("canon");
  // A fixture that cannot be opened yields no rows, and the loop would then pass without checking
  // anything; the exact count rules that out.
  ASSERT_EQ(rows.size(), 250u);
  for (const Vector& v : rows) {
    Result<std::string> member = json::WriteCanonical(FullFormPayload(v.input));
    ASSERT_TRUE(member);
    EXPECT_EQ(*member, v.expected) << "payload: " << v.input;
  }
}

TEST(PayloadVectorsTest, StoredTextOfRequestPayloads) {
  const auto rows = load("tobytes");
  ASSERT_EQ(rows.size(), 250u);
  for (const Vector& v : rows) {
    // ToBytes takes the decoded JSON value, not the request's text, so the input is parsed first.
    // A failure in either step ends the test before the result is dereferenced.
    Result<json::Value> decoded = json::ParseWhole(v.input);
    ASSERT_TRUE(decoded) << v.input;
    Result<std::string> stored = strings::ToBytes(*decoded);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, v.expected) << "payload: " << v.input;
  }
}

}  // namespace
}  // namespace vantrel::models
