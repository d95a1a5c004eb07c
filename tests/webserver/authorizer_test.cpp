/*
 * Tests the request signature check, from its helper functions up to the whole chain of steps.
 * Signed requests come from a JSON file together with the message, MAC and header expected for
 * them. AuthorizerTest::Serve sends a request through the body limit, the chain lookup and the
 * authorizer, in that order, to a handler that records what reached it. Tests take a request that
 * passes, change it, the key store or the settings, and check the status, the stderr text and
 * whether the handler ran.
 */
#include "pkg/services/webserver/lib/middleware/authorizer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "pkg/services/webserver/lib/middleware/chain_ctx.hpp"
#include "pkg/services/webserver/lib/middleware/max_body_size.hpp"
#include "pkg/services/webserver/recorder.hpp"
#include "pkg/utils/time/time.hpp"
#include "tests/webserver/fakes.hpp"

namespace vantrel::middleware {
namespace {

// Shifts six bits per character into acc and emits a byte once eight or more are waiting. "TWE="
// is 19, 22, 4: after two characters 12 bits are held and 'M' goes out, leaving 4; the third makes
// 10 and 'a' goes out; '=' ends the loop and the last 2 bits are dropped. The text must consist of
// alphabet characters and padding, since the result of find is not checked.
std::string DecodeBase64(std::string_view text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    acc = (acc << 6) | static_cast<uint32_t>(kAlphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// One request of auth_fixtures.json (made by make_auth_fixtures.py with Python's hmac).
struct Fixture {
  std::string name;
  models::AuthKey key;
  AuthData data;
  // The expected results. macBase64 has to be decoded before it is compared, because createHmac
  // returns raw bytes.
  std::string message, macBase64, authorization;
};

std::vector<Fixture> LoadFixtures() {
  std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/tests/webserver/fixtures/auth_fixtures.json");
  std::stringstream text;
  text << in.rdbuf();
  rapidjson::Document doc;
  doc.Parse(text.str().c_str());
  std::vector<Fixture> out;
  for (const auto& c : doc.GetArray()) {
    Fixture f;
    f.name = c["name"].GetString();
    f.key.Key = c["key"].GetString();
    f.key.KeyId = c["key_id"].GetString();
    f.key.Algorithm = c["algorithm"].GetString();
    f.data.HttpVerb = c["method"].GetString();
    f.data.Path = c["path"].GetString();
    f.data.VtId = c["vt_id"].GetString();
    f.data.TimestampStr = c["timestamp"].GetString();
    f.data.ContentType = c["content_type"].GetString();
    // Base64 lets the JSON hold arbitrary body bytes; a plain string assigned from GetString would
    // end at the first zero byte.
    f.data.Content = DecodeBase64(c["body_base64"].GetString());
    f.message = c["message"].GetString();
    f.macBase64 = c["mac_base64"].GetString();
    f.authorization = c["authorization"].GetString();
    out.push_back(std::move(f));
  }
  return out;
}

TEST(AuthorizerPieces, MatchAnIndependentImplementation) {
  auto fixtures = LoadFixtures();
  // Without this count, an empty list would let the loop pass having checked nothing.
  ASSERT_EQ(fixtures.size(), 4u);
  for (const auto& f : fixtures) {
    EXPECT_EQ(hmacMessage(f.data), f.message) << f.name;
    // Uses the message from the fixture, not the result of hmacMessage, so an error in building
    // the message does not show up here as well.
    EXPECT_EQ(createHmac(f.key, f.message), DecodeBase64(f.macBase64)) << f.name;
    EXPECT_EQ(getAuthorization(f.key, f.data), f.authorization) << f.name;
  }
}

TEST(AuthorizerPieces, HeaderParsing) {
  EXPECT_TRUE(isValidAuthHeader("VT1-HMAC-SHA256 k:m"));
  // Just the prefix is checked here, even without a space after it; splitting the rest is the job
  // of getAuthKeyIdFromHeader.
  EXPECT_TRUE(isValidAuthHeader("VT1-HMAC-SHA256anything"));
  EXPECT_FALSE(isValidAuthHeader(""));
  EXPECT_FALSE(isValidAuthHeader("vt1-hmac-sha256 k:m"));
  EXPECT_FALSE(isValidAuthHeader("VT1-HMAC-SHA25"));

  struct Case {
    std::string header, keyId;
  };
  // An empty result covers two situations: a header that does not split into scheme, id and MAC,
  // and one that does but has an empty id. An empty MAC still yields the id, so it has to be
  // refused later, when the MACs are compared.
  for (const auto& c : std::vector<Case>{
           {"VT1-HMAC-SHA256 key-1:mac", "key-1"},
           {"VT1-HMAC-SHA256 :mac", ""},
           {"VT1-HMAC-SHA256 key-1:", "key-1"},
           {"VT1-HMAC-SHA256  key-1:mac", ""},  // two spaces: three parts
           {"VT1-HMAC-SHA256 key-1:mac ", ""},  // trailing space: three parts
           {"VT1-HMAC-SHA256 key-1", ""},       // no colon
           {"VT1-HMAC-SHA256 key:1:mac", ""},   // two colons
           {"VT1-HMAC-SHA256", ""},
       }) {
    EXPECT_EQ(getAuthKeyIdFromHeader(c.header), c.keyId) << c.header;
  }
}

TEST(AuthorizerPieces, GetRequestBodyReBuffersAndSetsTheLength) {
  webserver::Request r = webserver::NewRequest("POST", "/t", "chunked body");
  // A length of -1 with a chunked encoding describes a body whose size is not known beforehand.
  // getRequestBody has to fill in both the field and the header from the 12 bytes it read.
  r.ContentLength = -1;
  r.Header.Set("Transfer-Encoding", "chunked");
  auto body = getRequestBody(r);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "chunked body");
  EXPECT_EQ(r.ContentLength, 12);
  EXPECT_EQ(r.Header.Get("Content-Length"), "12");
  std::string again;
  // The second read matters because the handler behind the authorizer reads the same body again.
  ASSERT_TRUE(webserver::ReadAll(*r.Body, again).has_value());
  EXPECT_EQ(again, "chunked body");
}

// The chain step and the authorizer in front of a handler that records the body it reads.
class AuthorizerTest : public ::testing::Test {
 protected:
  // FakeNode starts with the id "chain-1". The directory is filled again under the fixture's VtId,
  // because otherwise the chain step would answer 400 before the authorizer runs.
  void SetUp() override {
    fixture = LoadFixtures().front();
    node.chain.PublicId = fixture.data.VtId;
    node.directory->chains = {{node.chain.PublicId, node.chain}};
    node.auth->keys[fixture.key.KeyId] = fixture.key;
  }

  // The Authorization value is copied from the fixture and not computed from the request, so
  // changing a signed part afterwards leaves a MAC that no longer matches.
  webserver::Request SignedRequest(std::string target = "/v1/transaction") {
    webserver::Request r = webserver::NewRequest(fixture.data.HttpVerb, target, fixture.data.Content);
    r.Header.Set("Vantrel", fixture.data.VtId);
    r.Header.Set("Timestamp", fixture.data.TimestampStr);
    r.Header.Set("Content-Type", fixture.data.ContentType);
    r.Header.Set("Authorization", fixture.authorization);
    return r;
  }

  struct Outcome {
    webserver::ResponseRecorder w;
    std::string stderrText;
  };

  // The steps wrap from the outside in: the limit replaces the body, the chain step binds the
  // repositories, and the authorizer then uses both. `reached` is reset for each call, so a test
  // may call this in a loop. The other recorded members keep the values of an earlier request when
  // the handler is not reached, so check `reached` before trusting them.
  Outcome Serve(webserver::Request r, int64_t limit = 1 << 20, const AuthorizerOptions& options = {}) {
    webserver::Handler pipeline = MaxRequestBodySize(limit)(ChainCtxWith(node.sources())(
        ApiKeyAuthorizerWith(options)([this, &options](webserver::ResponseWriter& w, webserver::Request& req) {
          reached = true;
          // Read inside the handler, because the reservation has been given back by the time Serve
          // returns.
          if (options.Budget != nullptr) reservedWhileServed = options.Budget->InUse();
          readBody.clear();
          (void)webserver::ReadAll(*req.Body, readBody);
          contentLength = std::string(req.Header.Get("Content-Length"));
          w.WriteHeader(200);
        })));
    Outcome out;
    reached = false;
    ::testing::internal::CaptureStderr();
    pipeline(out.w, r);
    out.stderrText = ::testing::internal::GetCapturedStderr();
    return out;
  }

  // `logged` is a regular expression for the text after the timestamp, so callers must escape
  // special characters in it. An empty one demands that stderr stayed empty.
  static void ExpectUnauthorized(const Outcome& o, const std::string& logged, const std::string& why) {
    EXPECT_EQ(o.w.Code(), 401) << why;
    EXPECT_EQ(o.w.Body(), "Unauthorized") << why;
    EXPECT_EQ(o.w.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8") << why;
    if (logged.empty()) {
      EXPECT_EQ(o.stderrText, "") << why;
    } else {
      std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + logged + "\n");
      // regex_match has to cover the whole text, so a second log line would fail the check too.
      EXPECT_TRUE(std::regex_match(o.stderrText, line)) << why << ": " << o.stderrText;
    }
  }

  Fixture fixture;
  webtest::FakeNode node;
  bool reached = false;
  uint64_t reservedWhileServed = 0;
  std::string readBody;
  std::string contentLength;
};

TEST_F(AuthorizerTest, ASignedRequestPassesWithItsBodyReBuffered) {
  auto o = Serve(SignedRequest());
  EXPECT_EQ(o.w.Code(), 200);
  EXPECT_TRUE(reached);
  EXPECT_EQ(readBody, fixture.data.Content);
  EXPECT_EQ(contentLength, std::to_string(fixture.data.Content.size()));
  EXPECT_EQ(o.stderrText, "");
}

TEST_F(AuthorizerTest, TheQueryStringIsNotCovered) {
  // The MAC was made without this query string and still matches, so handlers must not treat query
  // parameters as signed.
  auto o = Serve(SignedRequest("/v1/transaction?anything=else&more"));
  EXPECT_EQ(o.w.Code(), 200);
  EXPECT_TRUE(reached);
}

TEST_F(AuthorizerTest, EveryCoveredFactMatters) {
  struct Case {
    std::string name;
    std::function<void(webserver::Request&)> change;
  };
  std::vector<Case> cases = {
      {"one body byte",
       [](webserver::Request& r) {
         std::string body;
         (void)webserver::ReadAll(*r.Body, body);
         // Flips the lowest bit of one byte, which keeps the length the same and leaves the
         // content as the sole difference. The body must have at least six bytes.
         body[5] ^= 1;
         r.Body = std::make_shared<webserver::StringBody>(body);
       }},
      {"method", [](webserver::Request& r) { r.Method = "PUT"; }},
      {"path", [](webserver::Request& r) { r.Path = "/transaction"; }},
      {"timestamp", [](webserver::Request& r) { r.Header.Set("Timestamp", "later"); }},
      {"content type", [](webserver::Request& r) { r.Header.Del("Content-Type"); }},
      {"mac",
       [this](webserver::Request& r) {
         std::string h = fixture.authorization;
         // The choice guarantees a real change: 'A' becomes 'B' and other characters become 'A'.
         // The third character from the end lies before the padding, as base64 ends in at most two
         // '='.
         h[h.size() - 3] = h[h.size() - 3] == 'A' ? 'B' : 'A';
         r.Header.Set("Authorization", h);
       }},
  };
  for (const auto& c : cases) {
    webserver::Request r = SignedRequest();
    c.change(r);
    auto o = Serve(r);
    // A MAC that does not match is refused without a log line, unlike a header that cannot be
    // parsed.
    ExpectUnauthorized(o, "", c.name);
    EXPECT_FALSE(reached) << c.name;
  }
}

TEST_F(AuthorizerTest, RefusalRows) {
  struct Case {
    std::string name;
    std::optional<std::string> header;  // nullopt = absent
    std::string logged;                 // regex of the stderr line after the prefix; empty = none
  };
  // The "id:mac" part after the scheme and its one space, from which the rows below build their
  // variants.
  std::string keyPart = fixture.authorization.substr(std::string("VT1-HMAC-SHA256 ").size());
  // A header that fails to parse is logged with the name of the function that refused it; an
  // unknown key or a wrong MAC stays silent. The client gets the same answer in all rows. The
  // two-spaces row ends its pattern in .* because a MAC may contain '+', which is special in a
  // regex.
  std::vector<Case> cases = {
      {"absent", std::nullopt, "isValidAuthHeader: "},
      {"other scheme", "Bearer abc", "isValidAuthHeader: Bearer abc"},
      {"two spaces", "VT1-HMAC-SHA256  " + keyPart, "getAuthKeyIdFromHeader: VT1-HMAC-SHA256  .*"},
      {"no colon", "VT1-HMAC-SHA256 keyonly", "getAuthKeyIdFromHeader: VT1-HMAC-SHA256 keyonly"},
      {"two colons", "VT1-HMAC-SHA256 a:b:c", "getAuthKeyIdFromHeader: VT1-HMAC-SHA256 a:b:c"},
      {"empty key id", "VT1-HMAC-SHA256 :mac", "getAuthKeyIdFromHeader: VT1-HMAC-SHA256 :mac"},
      {"unknown key", "VT1-HMAC-SHA256 nobody:" + keyPart.substr(keyPart.find(':') + 1), ""},
      // The right key id with a MAC of another length: the whole MAC must match, not a prefix.
      {"empty mac", "VT1-HMAC-SHA256 " + fixture.key.KeyId + ":", ""},
      {"mac one char short", fixture.authorization.substr(0, fixture.authorization.size() - 1), ""},
      {"mac one char long", fixture.authorization + "A", ""},
  };
  for (const auto& c : cases) {
    webserver::Request r = SignedRequest();
    if (c.header) {
      r.Header.Set("Authorization", *c.header);
    } else {
      r.Header.Del("Authorization");
    }
    auto o = Serve(r);
    ExpectUnauthorized(o, c.logged, c.name);
    EXPECT_FALSE(reached) << c.name;
  }
}

TEST_F(AuthorizerTest, KeyLookupFailureIsRefusedSilently) {
  // The client sees the same 401 as for a wrong MAC, and the error text of the store does not
  // reach stderr.
  node.auth->failure = "error getting auth key: connection refused";
  ExpectUnauthorized(Serve(SignedRequest()), "", "lookup fails");
}

TEST_F(AuthorizerTest, AKeyWithAnotherAlgorithmIsNeverSatisfied) {
  // The request is the one that passes with the fixture's own algorithm, so the stored Algorithm
  // alone decides. Lower-case "sha256" shows that letter case counts.
  for (std::string algorithm : {"", "sha256", "SHA512"}) {
    node.auth->keys[fixture.key.KeyId].Algorithm = algorithm;
    ExpectUnauthorized(Serve(SignedRequest()), "", "algorithm '" + algorithm + "'");
  }
}

TEST_F(AuthorizerTest, BodyAtTheLimitPassesAndOnePastIsRefusedWithTheHeaderLogged) {
  const int64_t size = static_cast<int64_t>(fixture.data.Content.size());
  auto atLimit = Serve(SignedRequest(), size);
  EXPECT_EQ(atLimit.w.Code(), 200);
  auto past = Serve(SignedRequest(), size - 1);
  // Puts a backslash before '+', '/' and '=' so that the header matches literally: "a+b=" becomes
  // "a\+b\=".
  ExpectUnauthorized(past,
                     "getRequestBody: " + std::regex_replace(fixture.authorization, std::regex(R"([+/=])"), R"(\$&)"),
                     "one byte past the limit");
}

TEST_F(AuthorizerTest, AnswersBeforeTheBodyWhenTheChainIsUnknown) {
  webserver::Request r = SignedRequest();
  r.Header.Set("Vantrel", "other");
  // With a limit of 1 byte, reading the body would have failed with 401. The 400 shows that the
  // chain step answered first.
  auto o = Serve(r, 1);
  EXPECT_EQ(o.w.Code(), 400);
  EXPECT_EQ(o.w.Body(), R"({"error": "invalid chain id"})");
}

// A body that tells whether it was read or only discarded.
class SpyBody final : public webserver::Body {
 public:
  explicit SpyBody(uint64_t size) : size_(size) {}
  // Adds the size of the buffer it was offered, although it delivers nothing, so an attempt to
  // read leaves a trace in bytesRead.
  webserver::ReadResult Read(std::span<char> out) override {
    bytesRead += out.size();
    return webserver::ReadResult{.Count = 0, .End = true, .Err = std::nullopt};
  }
  // Reports size_ as the number of bytes dropped without holding them, so the row with 50 MiB
  // needs no such memory. The callback runs before this returns.
  void Discard(DiscardDone done) override {
    discarded = true;
    done(size_, std::nullopt);
  }
  uint64_t bytesRead = 0;
  bool discarded = false;

 private:
  uint64_t size_;
};

TEST_F(AuthorizerTest, WithoutAKeyTheBodyIsDiscardedNotReadAndPastTheLimitStillLogged) {
  // Here this is the MAC alone, after the colon.
  const std::string keyPart = fixture.authorization.substr(fixture.authorization.find(':') + 1);
  const std::string unknownKey = "VT1-HMAC-SHA256 nobody:" + keyPart;
  struct Case {
    std::string name;
    bool lookupFails;
    uint64_t bodyBytes;
    bool logged;
  };
  constexpr int64_t kLimit = 1000;
  // Without a key there is nothing to compare the body with, so it is dropped unread. The
  // discarded count is still held against the limit: 1000 bytes pass silently, 1001 produce the
  // log line, and a failed lookup behaves the same way.
  for (const auto& c : std::vector<Case>{
           {"no such key", false, kLimit, false},
           {"no such key, past the limit", false, kLimit + 1, true},
           {"lookup fails", true, 10, false},
           {"lookup fails, past the limit", true, 50 << 20, true},
       }) {
    node.auth->failure =
        c.lookupFails ? std::optional<std::string>("error getting auth key: connection refused") : std::nullopt;
    webserver::Request r = SignedRequest();
    r.Header.Set("Authorization", unknownKey);
    // Serve takes the request by value; this pointer keeps the body within reach for the checks
    // afterwards.
    auto spy = std::make_shared<SpyBody>(c.bodyBytes);
    r.Body = spy;
    auto o = Serve(r, kLimit);
    const std::string logged =
        c.logged ? "getRequestBody: " + std::regex_replace(unknownKey, std::regex(R"([+/=])"), R"(\$&)") : "";
    ExpectUnauthorized(o, logged, c.name);
    EXPECT_TRUE(spy->discarded) << c.name;
    EXPECT_EQ(spy->bytesRead, 0u) << c.name;
  }
}

TEST_F(AuthorizerTest, AKeptBodyHoldsRoomInTheBudgetWhileServed) {
  webserver::BodyBudget budget(1 << 20);
  // The room taken equals the size of the body, not the 1 MiB allowed for it, and it is free again
  // once the request is done.
  auto o = Serve(SignedRequest(), 1 << 20, {.Budget = &budget, .MaxBodyBytes = 1 << 20});
  EXPECT_EQ(o.w.Code(), 200);
  EXPECT_EQ(reservedWhileServed, fixture.data.Content.size());
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST_F(AuthorizerTest, WithAClockSkewSetTheTimestampMustBeRecentUnixSeconds) {
  // Static, so the lambda below can use it without a capture.
  static constexpr int64_t kNow = 1'767'000'000;
  time::SetCurrentTime([] { return models::Time(std::chrono::seconds(kNow)); });
  struct Case {
    std::string timestamp;
    int status;
  };
  const auto at = [](int64_t offset) { return std::to_string(kNow + offset); };
  // Both ends of the window count as recent: with a skew of 300 the accepted values run from
  // 1766999700 to 1767000300. A sign, a leading blank, a fraction or a number too large for 64
  // bits is refused rather than read in part.
  for (const auto& [timestamp, status] : std::vector<Case>{
           {at(0), 200},
           {at(-300), 200},
           {at(300), 200},
           {at(-301), 401},
           {at(301), 401},
           {"", 401},
           {"later", 401},
           {"+" + at(0), 401},
           {" " + at(0), 401},
           {at(0) + ".5", 401},
           {"99999999999999999999999", 401},
       }) {
    AuthData data = fixture.data;
    data.TimestampStr = timestamp;
    // Signs anew for each timestamp, so the MAC is right in every row and a 401 can come from the
    // clock check alone. It builds a new request per call because Serve uses up the body.
    const auto signedAt = [&] {
      webserver::Request r = SignedRequest();
      r.Header.Set("Timestamp", timestamp);
      r.Header.Set("Authorization", getAuthorization(fixture.key, data));
      return r;
    };
    auto o = Serve(signedAt(), 1 << 20, {.MaxClockSkewSeconds = 300});
    EXPECT_EQ(o.w.Code(), status) << "'" << timestamp << "'";
    EXPECT_EQ(o.stderrText, "") << timestamp;
    // Without the setting the timestamp is any text the MAC covers.
    EXPECT_EQ(Serve(signedAt()).w.Code(), 200) << "'" << timestamp << "'";
  }
  // Later tests must not run with kNow as the current time. The checks above are EXPECTs, which do
  // not leave the test early, so this line is reached.
  time::SetCurrentTime(nullptr);
}

}  // namespace
}  // namespace vantrel::middleware
