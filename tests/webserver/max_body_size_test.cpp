/*
 * Tests LimitedBody, which passes on a body's bytes up to a limit and reports an error beyond it,
 * and MaxRequestBodySize, which puts it around a request's body. Bodies are drained through
 * ReadAll or with small reads. Two tests also compare buffer addresses to show that the bytes are
 * handed over without a copy.
 */
#include "pkg/services/webserver/lib/middleware/max_body_size.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pkg/services/webserver/recorder.hpp"

namespace vantrel::middleware {
namespace {

using webserver::ReadAll;
using webserver::StringBody;

TEST(LimitedBody, ExactlyTheLimitSucceeds) {
  LimitedBody body(std::make_shared<StringBody>(std::string(1000, 'x')), 1000);
  std::string out;
  ASSERT_TRUE(ReadAll(body, out).has_value());
  EXPECT_EQ(out.size(), 1000u);
}

TEST(LimitedBody, OneBytePastTheLimitFailsAndStaysFailed) {
  LimitedBody body(std::make_shared<StringBody>(std::string(1001, 'x')), 1000);
  std::string out;
  auto status = ReadAll(body, out);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Message(), "http: request body too large");
  EXPECT_TRUE(status.error() == ErrBodyTooLarge());
  EXPECT_EQ(out.size(), 1000u);  // the bytes up to the limit come with the error
  char buf[8];
  // Asks twice to show that the error stays and does not turn into a normal end.
  for (int i = 0; i < 2; ++i) {
    auto again = body.Read(buf);
    EXPECT_EQ(again.Count, 0u);
    ASSERT_TRUE(again.Err.has_value());
    EXPECT_EQ(again.Err->Message(), "http: request body too large");
  }
}

TEST(LimitedBody, ABodyWithinTheLimitIsHandedOverWhole) {
  std::string bytes(1000, 'x');
  // Moving a std::string keeps this address because 1000 characters live on the heap; a short
  // string stored inside the object would change its address.
  const char* storage = bytes.data();
  LimitedBody body(std::make_shared<StringBody>(std::move(bytes)), 1000);
  std::string out;
  ASSERT_TRUE(ReadAll(body, out).has_value());
  EXPECT_EQ(out.data(), storage);
  char buf[1];
  auto after = body.Read(buf);
  EXPECT_EQ(after.Count, 0u);
  // At exactly the limit, a further read reports the end and no error.
  EXPECT_TRUE(after.End);
  EXPECT_FALSE(after.Err);
}

TEST(LimitedBody, ABodyPastTheLimitIsHandedOverUpToItAndThenFails) {
  std::string bytes(2000, 'x');
  const char* storage = bytes.data();
  LimitedBody body(std::make_shared<StringBody>(std::move(bytes)), 1000);
  std::string out;
  auto status = ReadAll(body, out);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error() == ErrBodyTooLarge());
  EXPECT_EQ(out, std::string(1000, 'x'));
  // The 2000-byte string is cut to 1000 in its own buffer, so the address is unchanged.
  EXPECT_EQ(out.data(), storage);
  // After the failure nothing can be taken whole; Read is where the error is reported.
  EXPECT_FALSE(body.TakeRest(100).has_value());
  char buf[8];
  auto again = body.Read(buf);
  EXPECT_EQ(again.Count, 0u);
  ASSERT_TRUE(again.Err.has_value());
  EXPECT_EQ(again.Err->Message(), "http: request body too large");
}

TEST(LimitedBody, SmallReadsCountEveryByte) {
  LimitedBody body(std::make_shared<StringBody>("abcdef"), 4);
  char buf[3];
  auto first = body.Read(buf);
  EXPECT_EQ(first.Count, 3u);
  EXPECT_FALSE(first.Err);
  // With a limit of 4 and a buffer of 3, the first read leaves room for one byte. This one returns
  // 'd' together with the error, so callers must use Count even when Err is set.
  auto second = body.Read(buf);
  EXPECT_EQ(second.Count, 1u);
  EXPECT_EQ(buf[0], 'd');
  ASSERT_TRUE(second.Err.has_value());
}

TEST(LimitedBody, ZeroLimitAcceptsAnEmptyBody) {
  LimitedBody empty(std::make_shared<StringBody>(""), 0);
  std::string out;
  EXPECT_TRUE(ReadAll(empty, out).has_value());
  LimitedBody one(std::make_shared<StringBody>("x"), 0);
  EXPECT_FALSE(ReadAll(one, out).has_value());
}

TEST(MaxRequestBodySize, ReplacesTheBodyAndNeverAnswers) {
  std::string seen;
  std::optional<Error> seenErr;
  // The step leaves the answer to whoever reads the body: this handler gets "abc" of "abcd" plus
  // the error, and no status has been sent.
  auto step = MaxRequestBodySize(3)([&](webserver::ResponseWriter&, webserver::Request& r) {
    auto st = ReadAll(*r.Body, seen);
    if (!st) seenErr = st.error();
  });
  webserver::ResponseRecorder w;
  webserver::Request r = webserver::NewRequest("POST", "/t", "abcd");
  step(w, r);
  EXPECT_FALSE(w.StatusSent());
  EXPECT_EQ(seen, "abc");
  ASSERT_TRUE(seenErr.has_value());
  EXPECT_EQ(seenErr->Message(), "http: request body too large");
}

}  // namespace
}  // namespace vantrel::middleware
