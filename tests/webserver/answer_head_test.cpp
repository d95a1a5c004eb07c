/*
 * Compares the answer head that WritePlainAnswerHead writes with the head Beast serializes from
 * the same fields and framing. BeastHead builds the reference text and FieldsOf turns literal
 * name/value lists into Headers, so both sides start from one input. The first test walks the
 * product of field sets, statuses, versions, keep-alive flags and body sizes; the others pin the
 * inputs the writer turns down and the text HttpDate gives.
 */
#include "pkg/services/webserver/answer_head.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace vantrel::webserver {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// The answer as Beast serializes it when the server builds it field by field.
std::string BeastHead(const Headers& fields, const AnswerFraming& f) {
  http::response<http::empty_body> res;
  res.version(f.Version);
  res.result(static_cast<unsigned>(f.Status));
  // insert adds a line even when the name is already present, where set would replace it, so the
  // two Allow values stay two lines.
  for (const auto& [name, value] : fields.Fields()) res.insert(name, value);
  if (!fields.Has("Date")) res.set(http::field::date, f.Date);
  if (f.BodyAllowed) res.content_length(f.BodyBytes);
  res.keep_alive(f.KeepAlive);
  std::ostringstream out;
  out << res.base();
  return out.str();
}

Headers FieldsOf(const std::vector<Headers::Field>& list) {
  Headers h;
  for (const auto& [name, value] : list) h.Add(name, value);
  return h;
}

TEST(PlainAnswerHead, MatchesBeastByteForByte) {
  const std::vector<std::vector<Headers::Field>> fieldSets = {
      {},
      {{"Content-Type", "application/json"}},
      {{"content-type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
      {{"Allow", "GET"}, {"Allow", "POST"}, {"X-Empty", ""}},
      {{"Date", "Mon, 01 Jan 2024 00:00:00 GMT"}, {"Content-Type", "application/json"}},
  };
  const std::vector<int> statuses = {200, 201, 400, 401, 404, 405, 431, 500, 599, 299, 101, 204, 304};
  int compared = 0;
  for (const auto& list : fieldSets) {
    const Headers fields = FieldsOf(list);
    for (int status : statuses) {
      for (unsigned version : {10u, 11u}) {
        for (bool keepAlive : {true, false}) {
          for (size_t bytes : {size_t{0}, size_t{58}, size_t{104857600}}) {
            // With BodyAllowed false, BeastHead sets no length: for 204 the 58 in BodyBytes must
            // leave no Content-Length line in either head.
            const bool allowed = !(status == 204 || status == 304 || (status >= 100 && status < 200));
            const AnswerFraming framing{.Status = status,
                                        .Version = version,
                                        .KeepAlive = keepAlive,
                                        .BodyAllowed = allowed,
                                        .BodyBytes = bytes,
                                        .Date = "Wed, 30 Dec 2026 07:05:09 GMT"};
            // The old text shows that the writer replaces the string's contents instead of
            // appending to them.
            std::string head = "left over from the last answer";
            ASSERT_TRUE(WritePlainAnswerHead(fields, framing, head)) << status;
            EXPECT_EQ(head, BeastHead(fields, framing))
                << "status " << status << " version " << version << " keep-alive " << keepAlive;
            ++compared;
          }
        }
      }
    }
  }
  // 780 combinations, so a list that loses an entry is noticed.
  EXPECT_EQ(compared, 5 * 13 * 2 * 2 * 3);
}

TEST(PlainAnswerHead, LeavesFieldsThatBeastRewritesToBeast) {
  const AnswerFraming framing{.Date = "Wed, 30 Dec 2026 07:05:09 GMT"};
  // The field stands second and in varying letter case, so looking at the first name or comparing
  // exactly is not enough.
  for (const auto& name : {"Connection", "connection", "Content-Length", "CONTENT-LENGTH", "Transfer-Encoding"}) {
    std::string head;
    EXPECT_FALSE(WritePlainAnswerHead(FieldsOf({{"X-A", "1"}, {name, "close"}}), framing, head)) << name;
  }
  // 99 and 1000 lie just outside the three-digit range 100 to 999.
  for (int status : {0, 99, 1000}) {
    AnswerFraming odd = framing;
    odd.Status = status;
    std::string head;
    EXPECT_FALSE(WritePlainAnswerHead(Headers{}, odd, head)) << status;
  }
}

TEST(HttpDate, IsTheImfFixdateOfTheSecond) {
  using namespace std::chrono;
  // The 999 ms must be cut off, not rounded: the text ends in :09, not :10.
  const auto when = sys_days{year{2026} / 12 / 30} + hours{7} + minutes{5} + seconds{9} + milliseconds{999};
  EXPECT_EQ(HttpDate(when), "Wed, 30 Dec 2026 07:05:09 GMT");
}

}  // namespace
}  // namespace vantrel::webserver
