/*
 * Checks duration formatting, log lines, the request logger and the recoverer without a socket:
 * handlers are called directly on a ResponseRecorder. Each middleware takes a Handler and gives
 * back a wrapped one, so the tests build their chain first, call it once and then look at the
 * recorder, the log text and standard error. Log output goes to a real descriptor, a pipe or a
 * temporary file, and is read back once the writes are over.
 */
#include "pkg/services/webserver/steps.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/services/webserver/line_logger.hpp"
#include "pkg/services/webserver/recorder.hpp"

namespace vantrel::webserver {
namespace {

using namespace std::chrono_literals;

// Below one second the largest fitting unit is used with trailing zeros cut, so 12500ns gives
// "12.5µs". From a minute up the parts are chained and a zero in the middle stays: 3600s + 1ms
// gives "1h0m0.001s". Zero has its own form, "0s", and a negative value keeps its sign in front.
TEST(FormatDuration, CompactNotation) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  };
  std::vector<Case> cases = {
      {0ns, "0s"},      {850ns, "850ns"}, {1000ns, "1µs"}, {12500ns, "12.5µs"},         {1234567ns, "1.234567ms"},
      {500ms, "500ms"}, {2500ms, "2.5s"}, {90s, "1m30s"},  {3600s + 1ms, "1h0m0.001s"}, {-1500ns, "-1.5µs"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

TEST(LogLinePrefix, DateSlashesThenTime) {
  // 2026-12-30 04:05:06 UTC; the test binary's zone is the process zone, so pin it.
  setenv("TZ", "UTC", 1);
  // Makes the C library read TZ again; setenv alone need not change the zone that local time
  // conversion uses. The setting stays in force for later tests in this process.
  tzset();
  std::chrono::system_clock::time_point when{std::chrono::seconds(1798603506)};
  EXPECT_EQ(LogLinePrefix(when), "2026/12/30 04:05:06 ");
}

// Lines of `threads` x `perThread` concurrent WriteLogLine calls, read from `fd`
// by `readAll`; each must come out whole: prefix, its own text, line feed.
void ExpectWholeLines(int fd, const std::function<std::string()>& readAll, size_t bodyBytes) {
  // Thread t fills its body with the letter 'a' + t, so 16 threads use 'a' to 'p'. More than 26
  // would leave the [a-z]+ of the pattern below.
  constexpr int kThreads = 16;
  constexpr int kPerThread = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([fd, t, bodyBytes] {
      for (int i = 0; i < kPerThread; ++i) {
        WriteLogLine(fd, fmt::format("t{}-{} {}", t, i, std::string(bodyBytes, static_cast<char>('a' + t))));
      }
    });
  }
  // The writers must be finished before readAll runs, because the pipe variant closes the write
  // end in it.
  for (auto& w : writers) w.join();
  const std::string text = readAll();
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d t(\d+)-(\d+) ([a-z]+))");
  std::set<std::string> seen;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    std::smatch m;
    // Needs a name: the match results hold iterators into this string and are read until the end
    // of the loop body.
    const std::string one = text.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(one, m, line)) << one.substr(0, 80);
    const int t = std::stoi(m[1]);
    EXPECT_EQ(m[3].str(), std::string(bodyBytes, static_cast<char>('a' + t)));
    seen.insert(m[1].str() + "-" + m[2].str());
  }
  // After the last line feed start points just past it, so equality means that no unterminated
  // piece follows.
  EXPECT_EQ(start, text.size());
  // The keys are "thread-index" pairs; 16 x 300 gives 4800 of them, and a lost line makes the set
  // smaller.
  EXPECT_EQ(seen.size(), size_t{kThreads * kPerThread});
}

TEST(WriteLogLine, ConcurrentLinesStayWholeInAPipe) {
  // Short lines, and lines longer than a pipe takes in one piece.
  for (size_t bodyBytes : {size_t{100}, size_t{6000}}) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::string received;
    // The pipe has to be drained while the writers run. With 6000-byte bodies they send over 28
    // MB, far more than a pipe buffers, and would block for good without a reader.
    std::thread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(ends[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
    });
    ExpectWholeLines(
        ends[1],
        [&] {
          ::close(ends[1]);
          // Closing the last write end makes read return 0, which ends the reader's loop. Only
          // after the join may received be used from this thread.
          reader.join();
          return received;
        },
        bodyBytes);
    ::close(ends[0]);
  }
}

// Captures what a step writes to a file descriptor.
class CapturedFd {
 public:
  // The temporary file has no lasting name and disappears on fclose, so the descriptor is usable
  // only during the life of this object.
  CapturedFd() : file_(std::tmpfile()) {}
  ~CapturedFd() { std::fclose(file_); }
  int Fd() const { return fileno(file_); }
  // Reads from offset 0 with pread, which leaves the file position alone. Writers share that
  // position, so Text can be called repeatedly and between writes without moving where the next
  // line lands.
  std::string Text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t offset = 0;
    while ((n = ::pread(Fd(), buf, sizeof buf, offset)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      offset += n;
    }
    return out;
  }

 private:
  std::FILE* file_;
};

// Status and body are captured by value, so the handler may outlive the arguments.
Handler Answer(int status, std::string body) {
  return [status, body](ResponseWriter& w, Request&) {
    w.WriteHeader(status);
    (void)w.Write(body);
  };
}

TEST(WriteLogLine, ConcurrentLinesStayWholeInAFile) {
  CapturedFd out;
  ExpectWholeLines(
      out.Fd(), [&] { return out.Text(); }, 200);
}

TEST(RequestLogger, PlainLineAfterTheAnswer) {
  CapturedFd out;
  Handler h = RequestLoggerTo(out.Fd(), false)(Answer(404, "404 page not found\n"));
  ResponseRecorder w;
  Request r = NewRequest("GET", "/nothing?x=%20");
  r.Host = "localhost:4550";
  r.RemoteAddr = "127.0.0.1:50000";
  h(w, r);
  // The 19B is the body length: 18 characters of text plus the line feed. The target is expected
  // as it was sent, with %20 still escaped.
  std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "GET http://localhost:4550/nothing\?x=%20 HTTP/1\.1" from 127\.0\.0\.1:50000 - 404 19B in [0-9.]+(ns|µs|ms|s)\n)");
  EXPECT_TRUE(std::regex_match(out.Text(), line)) << out.Text();
  EXPECT_EQ(out.Text().find('\033'), std::string::npos);
}

TEST(RequestLogger, ColouredPiecesEachReset) {
  CapturedFd out;
  Handler h = RequestLoggerTo(out.Fd(), true)(Answer(201, "ok"));
  ResponseRecorder w;
  Request r = NewRequest("POST", "/t");
  r.Host = "h";
  r.RemoteAddr = "[::1]:9";
  h(w, r);
  std::string text = out.Text();
  std::string expectedStart =
      "\033[36m\"\033[0m\033[35;1mPOST \033[0m\033[36mhttp://h/t HTTP/1.1\" \033[0mfrom [::1]:9 - "
      "\033[32;1m201\033[0m\033[34;1m 2B\033[0m in \033[32m";
  // The first 20 characters are the uncoloured date prefix, as in "2026/12/30 04:05:06 ". The
  // length check comes first since substr throws when its start lies past the end.
  ASSERT_GT(text.size(), 20u);
  EXPECT_EQ(text.substr(20, expectedStart.size()), expectedStart) << text;
  EXPECT_TRUE(text.ends_with("\033[0m\n")) << text;
}

// One status stands for each class: 1xx blue, 2xx green, 3xx cyan, 4xx yellow, 5xx red.
TEST(RequestLogger, StatusColourByClass) {
  struct Case {
    int status;
    std::string colour;
  };
  for (const auto& c : std::vector<Case>{
           {101, "\033[34;1m"}, {200, "\033[32;1m"}, {302, "\033[36;1m"}, {401, "\033[33;1m"}, {500, "\033[31;1m"}}) {
    CapturedFd out;
    ResponseRecorder w;
    Request r = NewRequest("GET", "/");
    RequestLoggerTo(out.Fd(), true)([&](ResponseWriter& rw, Request&) { rw.WriteHeader(c.status); })(w, r);
    EXPECT_NE(out.Text().find(c.colour + std::to_string(c.status) + "\033[0m"), std::string::npos) << c.status;
  }
}

TEST(RequestLogger, HandlerThatSendsNothingIsLoggedAs200) {
  CapturedFd out;
  ResponseRecorder w;
  Request r = NewRequest("PUT", "/contract/1");
  RequestLoggerTo(out.Fd(), false)([](ResponseWriter&, Request&) {})(w, r);
  EXPECT_NE(out.Text().find(" - 200 0B in "), std::string::npos) << out.Text();
}

TEST(Recoverer, ExceptionBecomes500WithEmptyBodyAndTheLoggerSeesIt) {
  CapturedFd log;
  // The logger must be the outer layer: the recoverer turns the exception into a 500 before
  // control returns to the logger, which can then record it.
  Handler h = RequestLoggerTo(
      log.Fd(), false)(Recoverer()([](ResponseWriter&, Request&) { Panic("no smart contract repository"); }));
  ResponseRecorder w;
  Request r = NewRequest("GET", "/contract");
  ::testing::internal::CaptureStderr();
  h(w, r);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(w.Body(), "");
  EXPECT_FALSE(w.ResultHeader().Has("Content-Type"));
  EXPECT_NE(err.find("panic: no smart contract repository"), std::string::npos) << err;
  EXPECT_NE(err.find("stack trace:"), std::string::npos) << err;
  EXPECT_NE(log.Text().find(" - 500 0B in "), std::string::npos) << log.Text();
}

// A status that has gone out can't be replaced, so the 201 and the partial body stay and the
// exception shows up only on standard error.
TEST(Recoverer, AnswerAlreadySentStaysAsItIs) {
  Handler h = Recoverer()([](ResponseWriter& w, Request&) {
    w.WriteHeader(201);
    (void)w.Write("partial");
    throw std::out_of_range("index 9");
  });
  ResponseRecorder w;
  Request r = NewRequest("GET", "/x");
  ::testing::internal::CaptureStderr();
  h(w, r);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.Code(), 201);
  EXPECT_EQ(w.Body(), "partial");
  EXPECT_NE(err.find("panic: index 9"), std::string::npos);
}

TEST(Recoverer, UpgradeRequestGetsNo500) {
  // An int isn't a std::exception and has no what(), hence the "unknown exception" text. With
  // Connection: Upgrade the recoverer logs but sends no status.
  Handler h = Recoverer()([](ResponseWriter&, Request&) { throw 42; });
  ResponseRecorder w;
  Request r = NewRequest("GET", "/ws");
  r.Header.Set("Connection", "Upgrade");
  ::testing::internal::CaptureStderr();
  h(w, r);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(w.StatusSent());
  EXPECT_NE(err.find("panic: unknown exception"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::webserver
