/*
 * Checks the HTTP answer writers and the request body decoder down to the exact status, body text
 * and log line. The writers run against a ResponseRecorder, or against FailingWriter where the
 * body write has to fail, and the decoder fills a v1::TransactionCreateV1. The log recorder behind
 * Logs() outlives a single test and Take() empties it, so a test that checks log lines discards
 * old ones first and takes again after the call under test.
 */
#include "pkg/utils/http/http.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "pkg/services/webserver/api/v1/transaction.hpp"
#include "pkg/services/webserver/recorder.hpp"
#include "tests/api/fakes.hpp"

namespace vantrel::http {
namespace {

using apitest::Logs;
using webserver::ResponseRecorder;

// Compares the body as text, not as parsed JSON, so key order, escapes and the final newline all
// count.
void ExpectJsonAnswer(const ResponseRecorder& w, int status, std::string_view body) {
  EXPECT_EQ(w.Code(), status);
  EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(), body);
}

// A writer whose body writes fail, as on a connection that has gone away.
class FailingWriter : public webserver::ResponseWriter {
 public:
  webserver::Headers& Header() override { return header_; }
  // The first status wins. After WriteHeader(400), the 200 that Write asks for changes nothing, so
  // StatusCode() stays 400.
  void WriteHeader(int status) override {
    if (code_ == 0) code_ = status;
  }
  // The status is set before the failure is returned, which models a connection that breaks once
  // the header is out.
  vantrel::Status Write(std::string_view) override {
    WriteHeader(200);
    return Fail("write tcp: broken pipe");
  }
  bool StatusSent() const override { return code_ != 0; }
  int StatusCode() const override { return code_; }
  int64_t BytesWritten() const override { return 0; }

 private:
  webserver::Headers header_;
  int code_ = 0;
};

class HttpWritersTest : public ::testing::Test {
 protected:
  // Drops lines left by earlier tests, so the expectations on log lines do not depend on test
  // order.
  void SetUp() override { (void)Logs().Take(); }
};

TEST_F(HttpWritersTest, ErrorWritersAnswerTheErrorObject) {
  struct Case {
    std::function<void(ResponseRecorder&)> write;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {[](auto& w) { WriteBadRequestResp(w, "invalid transaction type"); }, 400,
       "{\"error\":\"invalid transaction type\"}\n"},
      {[](auto& w) { WriteNotFoundResp(w, "block not found"); }, 404, "{\"error\":\"block not found\"}\n"},
      {[](auto& w) { WriteInternalServerErrorResp(w); }, 500, "{\"error\":\"Internal Server Error\"}\n"},
      {[](auto& w) { WriteErrorResp(w, 418, "a<b>c&d \"q\" \\ \n"); }, 418,
       "{\"error\":\"a\\u003cb\\u003ec\\u0026d \\\"q\\\" \\\\ \\n\"}\n"},
      {[](auto& w) { WriteBadRequestResp(w, "limit is %d bytes", 10); }, 400, "{\"error\":\"limit is 10 bytes\"}\n"},
      // A message given alone is not a format: its "%" stays as it is.
      {[](auto& w) { WriteBadRequestResp(w, "100%s sure %d"); }, 400, "{\"error\":\"100%s sure %d\"}\n"},
  };
  for (const auto& c : cases) {
    ResponseRecorder w;
    c.write(w);
    ExpectJsonAnswer(w, c.status, c.body);
  }
  EXPECT_TRUE(Logs().Take().empty());
}

// The text goes out as given, with only a newline added.
TEST_F(HttpWritersTest, WriteRespSendsTheTextUnchanged) {
  ResponseRecorder w;
  WriteResp(w, R"({"a":1})");
  ExpectJsonAnswer(w, 200, "{\"a\":1}\n");
}

// The object is built with "b" before "a" and comes out sorted by key.
TEST_F(HttpWritersTest, WriteJsonRespEncodesCanonically) {
  ResponseRecorder w;
  WriteJsonResp(w, json::Value(json::Object{{"b", json::Value(1.5)}, {"a", json::Value("<&>")}}));
  ExpectJsonAnswer(w, 200, "{\"a\":\"\\u003c\\u0026\\u003e\",\"b\":1.5}\n");
}

// NaN has no JSON form, so the encoding fails. The answer still has status 200 and the JSON
// content type, with an empty body, and the log line is the only sign of the failure. rfind with
// position 0 tests for a prefix, because the encoder's own text follows it.
TEST_F(HttpWritersTest, AFailedEncodingKeepsTheStatusAndLogsAWarning) {
  ResponseRecorder w;
  WriteJsonResp(w, json::Value(json::Array{json::Value(std::numeric_limits<double>::quiet_NaN())}));
  ExpectJsonAnswer(w, 200, "");
  const auto lines = Logs().Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("WARN error encoding JSON response: ", 0), 0u) << lines[0];
}

// The success writer logs a failed body write with the same words as a failed encoding. The error
// writer stays silent on the same failure, and each writer's status is kept.
TEST_F(HttpWritersTest, AFailedWriteIsLoggedForSuccessAnswersOnly) {
  FailingWriter w;
  WriteResp(w, "{}");
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(Logs().Take(), std::vector<std::string>{"WARN error encoding JSON response: write tcp: broken pipe"});
  FailingWriter e;
  WriteBadRequestResp(e, "x");
  EXPECT_EQ(e.StatusCode(), 400);
  EXPECT_TRUE(Logs().Take().empty());
}

struct DecodeCase {
  std::string name;
  std::string body;
  bool accepted;
  std::string warning;  // the logged line's start, when refused
};
// Found by GoogleTest through argument-dependent lookup, so a failing case is reported by its
// name.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeHttpRequestBodyTest : public ::testing::TestWithParam<DecodeCase> {};

// A refused body gets the same 400 answer whatever the cause; the cause appears only in the log.
// On success the decoder must leave the response untouched, because the handler still has its own
// answer to write.
TEST_P(DecodeHttpRequestBodyTest, AcceptsExactlyOneValue) {
  const DecodeCase& c = GetParam();
  (void)Logs().Take();
  webserver::Request r = webserver::NewRequest("POST", "/transaction", c.body);
  ResponseRecorder w;
  v1::TransactionCreateV1 target;
  const bool accepted = DecodeHttpRequestBody(w, r, target);
  const auto lines = Logs().Take();
  EXPECT_EQ(accepted, c.accepted);
  if (c.accepted) {
    EXPECT_FALSE(w.StatusSent());
    EXPECT_EQ(w.Body(), "");
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(target.TxnType, "x");
  } else {
    ExpectJsonAnswer(w, 400, "{\"error\":\"invalid request json\"}\n");
    ASSERT_EQ(lines.size(), 1u);
    // Only the start is compared, so a case can leave the parser's own wording open by ending its
    // warning at "json: ".
    EXPECT_EQ(lines[0].substr(0, c.warning.size()), c.warning);
  }
}

// After the first value, a closing brace or bracket is accepted together with whatever follows it,
// while other text that is not whitespace is refused. A null for txn_type leaves the "x" decoded
// before it. The last argument turns each case name into a test name, so names must be unique and
// use letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeHttpRequestBodyTest,
    ::testing::Values(
        DecodeCase{"Plain", R"({"txn_type":"x"})", true, ""},
        DecodeCase{"TrailingWhitespace", "{\"txn_type\":\"x\"}  \n\r\n\t ", true, ""},
        DecodeCase{"StrayClosingBrace", R"({"txn_type":"x"}})", true, ""},
        DecodeCase{"StrayClosingBracket", R"({"txn_type":"x"}] and more)", true, ""},
        DecodeCase{"KeyInOtherCase", R"({"TXN_Type":"x"})", true, ""},
        DecodeCase{"AllFourKeys", R"({"version":"1","txn_type":"x","payload":{"a":[1]},"tag":""})", true, ""},
        DecodeCase{"NullLeavesTheName", R"({"txn_type":"x","txn_type":null})", true, ""},
        DecodeCase{"TwoValues", R"({"txn_type":"x"} {"txn_type":"y"})", false,
                   "WARN Request body must only contain a single JSON object"},
        DecodeCase{"TrailingGarbage", R"({"txn_type":"x"}x)", false,
                   "WARN Request body must only contain a single JSON object"},
        DecodeCase{"Empty", "", false, "WARN error decoding JSON request body: unexpected end of JSON input"},
        DecodeCase{"UnknownKey", R"({"txn_type":"x","extra":1})", false,
                   "WARN error decoding JSON request body: json: unknown field \"extra\""},
        DecodeCase{"ParsedPayloadIsNotAKey", R"({"txn_type":"x","ParsedPayload":"p"})", false,
                   "WARN error decoding JSON request body: json: unknown field \"ParsedPayload\""},
        DecodeCase{"TagAsNumber", R"({"txn_type":"x","tag":5})", false,
                   "WARN error decoding JSON request body: json: cannot unmarshal number into field "
                   "TransactionCreateV1.tag of type string"},
        DecodeCase{"Truncated", R"({"txn_type":"x")", false, "WARN error decoding JSON request body: json: "},
        DecodeCase{"PayloadTooLargeANumber", R"({"txn_type":"x","payload":1e400})", false,
                   "WARN error decoding JSON request body: json: "}),
    [](const auto& info) { return info.param.name; });

TEST(DecodeHttpRequestBodyPayload, APlainStringIsTakenFromTheBodyItself) {
  // 100000 characters are far too many for a string's inline storage, so moving the text hands
  // over its heap buffer and storage stays comparable.
  std::string text = R"({"txn_type":"x","payload":")" + std::string(100000, 'p') + R"(","tag":"t"})";
  const char* storage = text.data();
  webserver::Request r = webserver::NewRequest("POST", "/transaction", std::move(text));
  ResponseRecorder w;
  v1::TransactionCreateV1 target;
  ASSERT_TRUE(DecodeHttpRequestBody(w, r, target));
  EXPECT_EQ(target.Payload.Bytes, std::string(100000, 'p'));
  // The payload starts at offset 27 of the body, yet must end up at the buffer's first byte: the
  // body's own buffer is reused with the value shifted to the front. TxnType and Tag lie on either
  // side of the payload in that buffer, so the checks below show that both outlast the reuse.
  EXPECT_EQ(target.Payload.Bytes.data(), storage);
  EXPECT_EQ(target.TxnType, "x");
  EXPECT_EQ(target.Tag, "t");
}

// Unlike txn_type, a final null clears an earlier payload. A string is stored unescaped, with an
// invalid byte such as FF replaced by U+FFFD (EF BF BD); an array becomes text like [1 a], and an
// object becomes JSON with sorted keys.
TEST(DecodeHttpRequestBodyPayload, TheLastValueOfThePayloadWinsWhicheverWayItIsDecoded) {
  struct Case {
    std::string members;  // after {"txn_type":"x",
    std::string stored;
  };
  const Case cases[] = {
      {R"("payload":"plain"})", "plain"},
      {R"("payload":""})", ""},
      {R"("payload":"caf\u00e9 \"q\""})", "caf\xC3\xA9 \"q\""},
      {"\"payload\":\"a\xFF"
       "b\"}",
       "a\xEF\xBF\xBD"
       "b"},
      {R"("payload":"first","payload":[1,"a"]})", "[1 a]"},
      {R"("payload":[1],"payload":"second"})", "second"},
      {R"("payload":"first","payload":"second"})", "second"},
      {R"("payload":"first","payload":null})", ""},
      {R"("payload":"first","PAYLOAD":{"b":1,"a":"x"}})", R"({"a":"x","b":1})"},
      {R"("payload":"p","tag":"t"}})", "p"},
  };
  for (const Case& c : cases) {
    // The prefix opens the object, so each members text has to close it.
    webserver::Request r = webserver::NewRequest("POST", "/transaction", R"({"txn_type":"x",)" + c.members);
    ResponseRecorder w;
    v1::TransactionCreateV1 target;
    ASSERT_TRUE(DecodeHttpRequestBody(w, r, target)) << c.members;
    EXPECT_EQ(target.Payload.Bytes, c.stored) << c.members;
  }
}

// The first value is complete and valid, and the refusal comes from what follows it. The payload
// may be set only once the whole body has been accepted.
TEST(DecodeHttpRequestBodyPayload, ABodyRefusedAfterItsValueLeavesThePayloadUnset) {
  (void)Logs().Take();
  webserver::Request r = webserver::NewRequest("POST", "/transaction", R"({"txn_type":"x","payload":"p"} {"x":1})");
  ResponseRecorder w;
  v1::TransactionCreateV1 target;
  EXPECT_FALSE(DecodeHttpRequestBody(w, r, target));
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(target.Payload.Bytes, "");
  EXPECT_EQ(Logs().Take(), std::vector<std::string>{"WARN Request body must only contain a single JSON object"});
}

}  // namespace
}  // namespace vantrel::http
