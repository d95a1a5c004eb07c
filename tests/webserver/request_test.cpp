/*
 * Checks the request side of the web server without a server: header lookup, the splitting of
 * targets, query values and reading a body, together with the recorder that stands in for a
 * response. A request and its copies share one body, so a read through one moves the position for
 * the others. The recorder fixes status and headers when the status is sent, which makes the order
 * of calls matter. The string body can be read in pieces, handed over in part or moved out whole.
 */
#include "pkg/services/webserver/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/services/webserver/recorder.hpp"

namespace vantrel::webserver {
namespace {

// Add keeps earlier values, Set replaces them all, and Del removes the name whatever its case. Get
// gives "" for a missing name, so Has is needed to tell a missing header from an empty one.
TEST(Headers, NamesAreCaseInsensitiveAndTheFirstValueCounts) {
  Headers h;
  h.Add("Vantrel", "first");
  h.Add("VANTREL", "second");
  EXPECT_EQ(h.Get("vantrel"), "first");
  EXPECT_EQ(h.Values("vAnTrEl"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(h.Get("Timestamp"), "");
  EXPECT_FALSE(h.Has("Timestamp"));
  h.Set("vantrel", "only");
  EXPECT_EQ(h.Values("Vantrel"), (std::vector<std::string>{"only"}));
  h.Del("VANTREL");
  EXPECT_FALSE(h.Has("Vantrel"));
}

TEST(ParseTarget, SplitsPathAndQuery) {
  struct Case {
    std::string target, path, rawPath, rawQuery;
  };
  // RawPath is filled when the decoded path would not be escaped back to what was sent. "/a%20b"
  // leaves it empty, but "%2F" decodes to a separator and "%41" to a letter that needs no escape,
  // so both keep the original. An absolute target loses its scheme and host.
  std::vector<Case> cases = {
      {"/v1/status?x=1&y", "/v1/status", "", "x=1&y"},
      {"/a%20b", "/a b", "", ""},
      {"/a%2Fb/c", "/a/b/c", "/a%2Fb/c", ""},
      {"/%41", "/A", "/%41", ""},
      {"/q?", "/q", "", ""},
      {"http://node:4550/health?z", "/health", "", "z"},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.target);
    ASSERT_TRUE(t.has_value()) << c.target;
    EXPECT_EQ(t->Path, c.path) << c.target;
    EXPECT_EQ(t->RawPath, c.rawPath) << c.target;
    EXPECT_EQ(t->RawQuery, c.rawQuery) << c.target;
  }
}

TEST(ParseTarget, RefusesBadTargets) {
  // The message quotes just the broken escape, not the whole target.
  auto bad = ParseTarget("/a%zzb");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid URL escape \"%zz\"");
  // A target needs a leading slash or a scheme with a host, and this one has neither.
  auto relative = ParseTarget("status");
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().Message(), "invalid URI for request");
}

TEST(Request, QueryValueDecodesTheFirstValue) {
  // The query is split at "&" before it is decoded, so the "%26" in b becomes part of its value
  // and does not start a new pair. "+" becomes a space. A name without a value and an absent name
  // both give "".
  Request r = NewRequest("GET", "/s?a=1&b=x%26y+z&a=2&flag");
  EXPECT_EQ(r.QueryValue("a"), "1");
  EXPECT_EQ(r.QueryValue("b"), "x&y z");
  EXPECT_EQ(r.QueryValue("flag"), "");
  EXPECT_EQ(r.QueryValue("none"), "");
}

TEST(Request, CopyWithContextSharesTheBody) {
  Request r = NewRequest("POST", "/t", "hello");
  Request copy = r.WithContext(r.Ctx.WithValue("k", 1));
  ASSERT_NE(copy.Ctx.Value("k"), nullptr);
  EXPECT_EQ(r.Ctx.Value("k"), nullptr);
  char buf[2];
  // Two bytes are read through the copy, so the original continues at "llo". ContentLength stays
  // 5, because it is the declared length and not what is left.
  ASSERT_EQ(copy.Body->Read(buf).Count, 2u);
  std::string rest;
  ASSERT_TRUE(ReadAll(*r.Body, rest).has_value());
  EXPECT_EQ(rest, "llo");
  EXPECT_EQ(r.ContentLength, 5);
}

TEST(ResponseRecorder, FirstWriteSends200AndLabelsUnlabelledText) {
  ResponseRecorder w;
  EXPECT_FALSE(w.StatusSent());
  // A write without a status sends 200 first, after which the later 500 has no effect. The text is
  // 12 bytes long, as BytesWritten reports.
  ASSERT_TRUE(w.Write("Unauthorized").has_value());
  EXPECT_TRUE(w.StatusSent());
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  w.WriteHeader(500);  // too late: the status stands
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.BytesWritten(), 12);
}

TEST(ResponseRecorder, StatusFirstThenBodyKeepsASetContentType) {
  ResponseRecorder w;
  // Has to come before WriteHeader, which fixes the headers that count as sent.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(400);
  w.Header().Set("Content-Type", "text/html");  // after the status: not sent
  ASSERT_TRUE(w.Write("{}\n").has_value());
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "application/json");
}

TEST(ResponseRecorder, EmptyAnswerHasNoContentType) {
  ResponseRecorder w;
  w.WriteHeader(200);
  // An empty write adds no bytes, so there is no content to label.
  ASSERT_TRUE(w.Write("").has_value());
  EXPECT_FALSE(w.ResultHeader().Has("Content-Type"));
  EXPECT_EQ(w.Body(), "");
}

}  // namespace
}  // namespace vantrel::webserver

namespace vantrel::webserver {
namespace {

TEST(StringBody, ReadToItsEndItHoldsNothingAndStaysAtTheEnd) {
  StringBody body(std::string(200000, 'q'));
  EXPECT_EQ(body.RemainingHint(), 200000u);
  std::string out;
  ASSERT_TRUE(ReadAll(body, out).has_value());
  EXPECT_EQ(out, std::string(200000, 'q'));
  EXPECT_EQ(body.RemainingHint(), 0u);
  char buf[4];
  // Reading again at the end is allowed and reports the end without an error, so a caller may loop
  // until End.
  ReadResult again = body.Read(buf);
  EXPECT_EQ(again.Count, 0u);
  EXPECT_TRUE(again.End);
  EXPECT_FALSE(again.Err);
}

TEST(StringBody, ReadAllIntoAnEmptyTextMovesTheBytesWithoutACopy) {
  // Long enough to live on the heap. A short string is stored inside the object itself, and its
  // address would change in a move, which would defeat the pointer comparison below.
  std::string bytes(200000, 'q');
  const char* storage = bytes.data();
  StringBody body(std::move(bytes));
  std::string out;
  ASSERT_TRUE(ReadAll(body, out).has_value());
  EXPECT_EQ(out, std::string(200000, 'q'));
  EXPECT_EQ(out.data(), storage);
  EXPECT_EQ(body.RemainingHint(), 0u);
}

TEST(StringBody, TakeRestHandsOverAtMostTheLimitAndTheRestIsReadAfterIt) {
  StringBody body("abcdefg");
  char buf[2];
  // Traced: this read takes "ab", TakeRest(3) takes "cde", and 2 bytes remain. The next read
  // returns "fg" and reports the end along with these last bytes. After that TakeRest gives an
  // empty text, not an error.
  ASSERT_EQ(body.Read(buf).Count, 2u);
  auto taken = body.TakeRest(3);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, "cde");
  EXPECT_EQ(body.RemainingHint(), 2u);
  ReadResult after = body.Read(buf);
  EXPECT_EQ(std::string(buf, after.Count), "fg");
  EXPECT_TRUE(after.End);
  auto none = body.TakeRest(3);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");
}

TEST(StringBody, ReadAllAppendsToATextThatHoldsBytesAlready) {
  StringBody body("tail");
  // With text already in place the body has to be appended. Moving its storage in, as for an empty
  // text, would lose "head-".
  std::string out = "head-";
  ASSERT_TRUE(ReadAll(body, out).has_value());
  EXPECT_EQ(out, "head-tail");
}

}  // namespace
}  // namespace vantrel::webserver
