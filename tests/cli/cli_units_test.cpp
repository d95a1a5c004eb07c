/*
 * Checks the client's signing, codec, proof, key and URL functions in-process, with no server or
 * database. Expected MACs, Base58 texts, hashes and signatures come from vectors.json, which
 * vectors() parses once and the tests then share read-only through str(). Those answers were
 * computed by another implementation, so an encoder and decoder that share one mistake still fail.
 * The other cases are literals next to the assertions that use them.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <sstream>

#include "cmd/vantrel-cli/api_commands.hpp"
#include "cmd/vantrel-cli/codec.hpp"
#include "cmd/vantrel-cli/http_client.hpp"
#include "cmd/vantrel-cli/keys.hpp"
#include "cmd/vantrel-cli/signing.hpp"
#include "cmd/vantrel-cli/verify.hpp"

namespace vantrel::cli {
namespace {

// Known answers from tests/cli/make_vectors.py (Python hashlib/hmac and python3-ecdsa).
const rapidjson::Document& vectors() {
  // The lambda runs on the first call only. If the file cannot be opened, the text is empty and
  // RapidJSON records a parse error instead of throwing, which is why the HMAC test asserts
  // HasParseError before it indexes the document.
  static rapidjson::Document doc = [] {
    std::ifstream in(VANTREL_SOURCE_DIR "/tests/cli/vectors.json");
    std::stringstream text;
    text << in.rdbuf();
    rapidjson::Document d;
    d.Parse(text.str().c_str());
    return d;
  }();
  return doc;
}

// The key must exist and hold a string, since RapidJSON asserts on a missing member. Passing the
// length keeps any NUL inside the value.
std::string str(const rapidjson::Value& v, const char* key) {
  const auto& m = v[key];
  return std::string(m.GetString(), m.GetStringLength());
}

std::string bytesToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string hexOf(const std::array<uint8_t, 32>& a) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // High nibble first: 0xA5 appends "a5", so 32 bytes give 64 lower-case digits.
  for (uint8_t b : a) out.append({kHex[b >> 4], kHex[b & 0xF]});
  return out;
}

TEST(SigningTest, MatchesIndependentHmacVectors) {
  ASSERT_FALSE(vectors().HasParseError());
  for (const auto& c : vectors()["hmac"].GetArray()) {
    // Base64 lets the vectors hold body bytes that JSON text could not. The result is dereferenced
    // unchecked, so body_b64 has to be valid.
    std::string body = bytesToString(*Base64Decode(str(c, "body_b64")));
    RequestFacts facts{str(c, "method"),    str(c, "path"),         str(c, "chain"),
                       str(c, "timestamp"), str(c, "content_type"), body};
    // Comparing the signed message before the header tells a wrongly built message apart from a
    // wrong MAC or header layout.
    EXPECT_EQ(HmacMessage(facts), str(c, "message"));
    EXPECT_EQ(AuthorizationHeader(str(c, "key_id"), str(c, "key"), facts), str(c, "authorization"));
  }
}

TEST(SigningTest, EveryFactChangesTheMac) {
  RequestFacts base{"POST", "/v1/transaction", "c9", "1700000000", "application/json", "{}"};
  const std::string original = AuthorizationHeader("k1", "secret", base);
  // Each copy differs from base in exactly one field, so a field left out of the MAC would
  // reproduce the original header and fail. The last check does the same for the key.
  std::vector<RequestFacts> changed(6, base);
  changed[0].Method = "PUT";
  changed[1].Path = "/transaction";
  changed[2].ChainId = "c8";
  changed[3].Timestamp = "1700000001";
  changed[4].ContentType = "text/plain";
  changed[5].Body = "{ }";
  for (const auto& f : changed) EXPECT_NE(AuthorizationHeader("k1", "secret", f), original);
  EXPECT_NE(AuthorizationHeader("k1", "secreT", base), original);
}

TEST(CodecTest, Base58AgainstIndependentEncoder) {
  for (const auto& c : vectors()["base58"].GetArray()) {
    Bytes bytes;
    std::string hex = str(c, "hex");
    // Two digits make one byte: "00ff" becomes 0x00, 0xFF. Leading zero bytes matter here because
    // Base58 writes each of them as a "1".
    for (size_t i = 0; i < hex.size(); i += 2)
      bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(Base58Encode(bytes), str(c, "base58")) << hex;
    EXPECT_EQ(Base58Decode(str(c, "base58")), bytes) << hex;
  }
  for (const char* bad : {"0", "O", "I", "l", "abc0", "a b"}) EXPECT_FALSE(Base58Decode(bad).has_value()) << bad;
}

TEST(CodecTest, CanonicalStrings) {
  // Expected texts include the surrounding quotes. The control-byte case passes length 3 because
  // its NUL would otherwise end the string; 0x7f passes through unescaped. Invalid UTF-8 yields
  // one replacement per bad byte, so ed a0 80 gives three, while ff c3 followed by "(" gives two
  // and keeps the parenthesis.
  const std::pair<std::string, std::string> cases[] = {
      {"<script> & x", "\"\\u003cscript\\u003e \\u0026 x\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc\rd\be\ff", "\"a\\nb\\tc\\rd\\be\\ff\""},
      {std::string("\x1f\x00\x7f", 3), "\"\\u001f\\u0000\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\"\\u2028|\\u2029\""},
      {"\xff\xc3(", "\"\\ufffd\\ufffd(\""},           // a bad byte and a cut-off sequence
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // an encoded surrogate is not valid UTF-8
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // an overlong form
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CanonicalJsonString(in), out) << in;
}

TEST(CodecTest, StrippedTextOfAnEmptyPendingTransaction) {
  // Empty fields are still written, and keys stand in alphabetical order at both levels. The text
  // is compared byte for byte because a hash over it would change with any reordering or added
  // space.
  EXPECT_EQ(StrippedTransactionText({}),
            "{\"header\":{\"block_id\":\"\",\"invoker\":\"\",\"tag\":\"\",\"timestamp\":\"\",\"txn_id\":\"\","
            "\"txn_type\":\"\",\"vt_id\":\"\"},\"proof\":{\"full\":\"\",\"stripped\":\"\"},\"version\":\"2\","
            "\"vtrn\":\"Transaction::L1::Stripped\"}");
}

TEST(ProofTest, TransactionHashesAndSignature) {
  const auto& t = vectors()["transaction"];
  TransactionDocument txn;
  txn.TxnId = str(t, "txn_id");
  txn.TxnType = str(t, "txn_type");
  txn.VtId = str(t, "vt_id");
  txn.BlockId = "53552356";  // set after signing: not covered
  txn.Tag = str(t, "tag");
  txn.Invoker = str(t, "invoker");
  txn.Timestamp = str(t, "timestamp");
  txn.Payload = str(t, "payload");
  TransactionHashes h = HashesAtSigning(txn, "");
  EXPECT_EQ(Base64Encode(h.full.data(), h.full.size()), str(t, "full_b64"));
  EXPECT_EQ(hexOf(h.stripped), str(t, "stripped_hash_hex"));
  const std::string pub = str(vectors()["keys"], "public_compressed_base58");
  // CheckSignature returns nullopt for a good signature and otherwise the reason as text. The next
  // call repeats the check with the same key in uncompressed form.
  EXPECT_EQ(CheckSignature(pub, h.stripped, str(t, "signature_b64")), std::nullopt);
  EXPECT_EQ(CheckSignature(str(vectors()["keys"], "public_uncompressed_base58"), h.stripped, str(t, "signature_b64")),
            std::nullopt);
  // The stripped text has no payload field, yet a changed payload must still alter the stripped
  // hash and so void the signature.
  txn.Payload.back() = ']';
  EXPECT_EQ(CheckSignature(pub, HashesAtSigning(txn, "").stripped, str(t, "signature_b64")),
            "the signature does not verify");
  EXPECT_EQ(CheckSignature(pub, h.stripped, "not base64!"), "the signature is not Base64 text");
  // "AAAA" is valid Base64 for three zero bytes, so it passes the decoding step and fails at DER
  // parsing instead.
  EXPECT_EQ(CheckSignature(pub, h.stripped, "AAAA"), "the signature is not a DER ECDSA signature");
}

TEST(ProofTest, BlockHashCoversNonceAndTexts) {
  const auto& b = vectors()["block"];
  BlockDocument block;
  block.VtId = str(b, "vt_id");
  block.BlockId = str(b, "block_id");
  block.Timestamp = str(b, "timestamp");
  block.PrevProof = str(b, "prev_proof");
  block.PrevId = str(b, "prev_id");
  block.Nonce = str(b, "nonce");
  for (const auto& text : b["transactions"].GetArray()) block.Transactions.emplace_back(text.GetString());
  auto hash = BlockHash(block);
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(hexOf(*hash), str(b, "hash_hex"));
  EXPECT_EQ(CheckSignature(str(vectors()["keys"], "public_compressed_base58"), *hash, str(b, "signature_b64")),
            std::nullopt);
  // The nonce must fit an unsigned 64-bit integer: 18446744073709551616 is 2^64, one too many,
  // while the value ending in 615 is accepted below.
  for (const char* bad : {"-1", "1.5", "18446744073709551616", "x"}) {
    block.Nonce = bad;
    EXPECT_FALSE(BlockHash(block).has_value()) << bad;
  }
  block.Nonce = "18446744073709551615";
  EXPECT_TRUE(BlockHash(block).has_value());
  // An empty nonce is not read as zero: its result has to differ from that of "0".
  block.Nonce = "";
  auto noNonce = BlockHash(block);
  block.Nonce = "0";
  EXPECT_NE(BlockHash(block), noNonce);
}

TEST(KeysTest, GeneratedPairsBelongTogether) {
  auto a = GenerateChainKeyPair();
  auto b = GenerateChainKeyPair();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->PrivateKeyBase58, b->PrivateKeyBase58);
  EXPECT_EQ(PublicKeyOf(a->PrivateKeyBase58), a->PublicKeyBase58);
  // A compressed point takes 33 bytes: one prefix byte and the 32-byte x coordinate.
  EXPECT_EQ(Base58Decode(a->PublicKeyBase58)->size(), 33u);
  EXPECT_EQ(PublicKeyOf(str(vectors()["keys"], "private_base58")), str(vectors()["keys"], "public_compressed_base58"));
  // "1" is the Base58 digit for zero, so "1111" decodes well but gives the scalar 0, below the
  // allowed range. "0abc" already fails at decoding.
  EXPECT_EQ(PublicKeyOf("1111").error().Message(), "the private key is not a scalar between 1 and the curve order");
  EXPECT_EQ(PublicKeyOf("0abc").error().Message(), "the private key is not Base58 text");
}

TEST(HttpClientTest, UrlForms) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* prefix;
  };
  // A missing port becomes 80, the brackets of an IPv6 literal are removed, and a trailing slash
  // is dropped, so "/api/" gives "/api" and "/" gives "". A path that begins with a slash can then
  // follow the prefix directly.
  for (const Case& c :
       {Case{"http://localhost:4550", "localhost", "4550", ""}, Case{"http://10.0.0.1", "10.0.0.1", "80", ""},
        Case{"http://[::1]:8080/api/", "::1", "8080", "/api"}, Case{"http://h:1/", "h", "1", ""}}) {
    auto ep = ParseUrl(c.url);
    ASSERT_TRUE(ep.has_value()) << c.url;
    EXPECT_EQ(ep->Host, c.host);
    EXPECT_EQ(ep->Port, c.port);
    EXPECT_EQ(ep->PathPrefix, c.prefix);
  }
  EXPECT_EQ(ParseUrl("https://x").error().Message(),
            "unsupported node URL \"https://x\": give the node's address as http://host:port");
  EXPECT_EQ(ParseUrl("http://:80").error().Message(),
            "node URL \"http://:80\" names no host or port: give the node's address as http://host:port");
}

TEST(HttpClientTest, PathEncoding) {
  // Slashes stay as separators, and each UTF-8 byte is encoded on its own. "?" and "#" must be
  // encoded or they would start a query or fragment. "%" is encoded too, so callers pass plain
  // paths: one already encoded would be encoded twice.
  EXPECT_EQ(PercentEncodePath("/v1/transaction-type/caf\xc3\xa9 x?#%"), "/v1/transaction-type/caf%C3%A9%20x%3F%23%25");
  EXPECT_EQ(PercentEncodePath("/v1/block/53552356"), "/v1/block/53552356");
}

}  // namespace
}  // namespace vantrel::cli
