/*
 * Runs a real WebServer on the loopback address with a fake node behind it and talks raw HTTP to
 * it. The fixture builds the server but doesn't start it; StartServing runs it on another thread
 * with standard output captured, and StopServing ends it and hands back that output. In between,
 * tests send requests, signed where needed, over a Connection, then compare the answers with the
 * lines the server logged. Tests of the startup messages call Start on their own thread, since it
 * returns at once there.
 */
#include "pkg/services/webserver/webserver.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <regex>
#include <thread>

#include "pkg/services/webserver/lib/middleware/authorizer.hpp"
#include "pkg/services/webserver/steps.hpp"
#include "tests/webserver/fakes.hpp"

namespace vantrel::webserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// 100 x 1024 x 1024 bytes; the server takes a body of exactly this size and refuses one byte more.
constexpr int64_t kNodeLimit = 104857600;

// Binding to port 0 lets the system pick an unused port. The acceptor closes on return, which
// leaves the number free for the server to bind.
int FreePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Routes for the pipeline: health, a body reader and a handler that throws.
void TestRoutes(Router& r) {
  r.Get("/health", [](ResponseWriter& w, Request&) { w.WriteHeader(200); });
  // Answers with the number of bytes read and the Content-Length header, so "{}" gives "2 2". This
  // shows that the handler still gets the whole body after the authorization step.
  r.Post("/transaction", [](ResponseWriter& w, Request& req) {
    std::string body;
    (void)ReadAll(*req.Body, body);
    (void)w.Write(fmt::format("{} {}", body.size(), req.Header.Get("Content-Length")));
  });
  r.Get("/throw", [](ResponseWriter&, Request&) { Panic("handler exploded"); });
}

// A WebServer with fake chain sources, started on a free port of 127.0.0.1.
class WebServerTest : public ::testing::Test {
 protected:
  // The port is chosen here but not yet bound by the server, so a test can still occupy it before
  // calling Start.
  void SetUp() override {
    node.auth->keys["key-1"] = models::AuthKey{.Version = "1",
                                               .KeyId = "key-1",
                                               .Key = "secret",
                                               .Root = false,
                                               .Nickname = "",
                                               .Interchain = false,
                                               .RegistrationTime = "",
                                               .PermissionsDocument = {},
                                               .Algorithm = "SHA256"};
    opts.Listen = "127.0.0.1";
    opts.Port = FreePort();
    opts.MaxRequestBodySize = kNodeLimit;
    server = std::make_unique<WebServer>(opts, TestRoutes, node.sources());
  }

  void StartServing() {
    ::testing::internal::CaptureStdout();
    // The async policy forces a thread of its own; a deferred task would not run until get() and
    // the probe loop would wait in vain.
    serving = std::async(std::launch::async, [this] { server->Start(); });
    // The banner comes before the listener: wait until a connection is accepted.
    for (int i = 0; i < 200; ++i) {
      asio::io_context ioc;
      tcp::socket probe(ioc);
      beast::error_code ec;
      probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(opts.Port)), ec);
      if (!ec) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the server did not start listening";
  }

  // Stops the server and returns everything it wrote to standard output.
  std::string StopServing() {
    // The order matters: Stop makes Start return, get() waits for that and rethrows anything it
    // threw, and only then is the captured output complete with its closing line.
    server->Stop();
    serving.get();
    return ::testing::internal::GetCapturedStdout();
  }

  // Builds a whole request whose signature matches its headers. Chain, timestamp and content type
  // appear both in the signed data and in the header text, so a change to one must be made to the
  // other.
  std::string Signed(std::string method, std::string target, std::string body = "", std::string chain = "chain-1") {
    middleware::AuthData data{.VtId = chain,
                              .HttpVerb = method,
                              .Path = target.substr(0, target.find('?')),
                              .TimestampStr = "t",
                              .ContentType = "application/json",
                              .Content = body};
    std::string auth = middleware::getAuthorization(node.auth->keys["key-1"], data);
    return fmt::format(
               "{} {} HTTP/1.1\r\nHost: node\r\nVantrel: {}\r\nTimestamp: t\r\nContent-Type: application/json\r\n"
               "Authorization: {}\r\nContent-Length: {}\r\n\r\n",
               method, target, chain, auth, body.size()) +
           body;
  }

  // Members are destroyed in reverse order, so the server goes before the node whose sources it
  // was given.
  webtest::FakeNode node;
  WebServerOptions opts;
  std::unique_ptr<WebServer> server;
  // The destructor of a future from std::async waits for its task, so a test that calls
  // StartServing has to reach StopServing or it hangs at teardown.
  std::future<void> serving;
};

// A client that keeps one connection open over several requests, which lets a test see whether the
// server still answers after an error.
class Connection {
 public:
  explicit Connection(int port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  }
  // Sends the full request before reading, and uses a new parser for each response since a parser
  // handles a single message.
  http::response<http::string_body> Roundtrip(std::string_view request) {
    asio::write(socket_, asio::buffer(request));
    http::response_parser<http::string_body> parser;
    http::read(socket_, buffer_, parser);
    return parser.release();
  }

 private:
  // Must stay ahead of socket_, which is constructed from it.
  asio::io_context ioc_;
  tcp::socket socket_;
  // Kept between calls because a read may take in bytes beyond the current response; the next
  // Roundtrip would miss them with a fresh buffer.
  beast::flat_buffer buffer_;
};

TEST_F(WebServerTest, EveryRequestPassesTheWholePipelineInOrder) {
  StartServing();
  Connection c(opts.Port);
  ::testing::internal::CaptureStderr();

  // The path has no route, yet the answer is 400 and not 404: the chain check comes before
  // routing.
  auto noChain = c.Roundtrip("GET /nothing HTTP/1.1\r\nHost: node\r\n\r\n");
  EXPECT_EQ(noChain.result_int(), 400);
  EXPECT_EQ(noChain.body(), R"({"error": "invalid chain id"})");
  EXPECT_EQ(noChain[http::field::content_type], "text/plain; charset=utf-8");

  // A valid chain but no signature gives 401 although the route exists, so authorization also
  // comes before the handler.
  auto unsignedHealth = c.Roundtrip("GET /health HTTP/1.1\r\nHost: node\r\nVantrel: chain-1\r\n\r\n");
  EXPECT_EQ(unsignedHealth.result_int(), 401);
  EXPECT_EQ(unsignedHealth.body(), "Unauthorized");

  auto health = c.Roundtrip(Signed("GET", "/health"));
  EXPECT_EQ(health.result_int(), 200);
  EXPECT_EQ(health.body(), "");
  EXPECT_EQ(health[http::field::content_type], "");

  auto missing = c.Roundtrip(Signed("GET", "/nothing"));
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(missing.body(), "404 page not found\n");
  EXPECT_EQ(missing["X-Content-Type-Options"], "nosniff");

  auto wrongMethod = c.Roundtrip(Signed("DELETE", "/health"));
  EXPECT_EQ(wrongMethod.result_int(), 405);
  EXPECT_EQ(wrongMethod[http::field::allow], "GET");

  auto thrown = c.Roundtrip(Signed("GET", "/throw"));
  EXPECT_EQ(thrown.result_int(), 500);
  EXPECT_EQ(thrown.body(), "");
  // Goes over the same connection as the request that threw, so a handler's exception must not end
  // the connection.
  auto next = c.Roundtrip(Signed("POST", "/transaction?q=not-covered", "{}"));
  EXPECT_EQ(next.result_int(), 200);
  EXPECT_EQ(next.body(), "2 2");

  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = StopServing();
  EXPECT_NE(err.find("isValidAuthHeader: \n"), std::string::npos) << err;
  EXPECT_NE(err.find("panic: handler exploded"), std::string::npos) << err;

  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(out.substr(start, end - start));
  }
  // One banner, seven requests and the closing message make nine lines.
  ASSERT_EQ(lines.size(), 9u) << out;
  EXPECT_EQ(lines.front(), fmt::format("Starting webserver on 127.0.0.1:{}", opts.Port));
  EXPECT_EQ(lines.back(), "Error: http: Server closed");
  const std::vector<std::string> expected = {
      R"("GET http://node/nothing HTTP/1.1" from 127\.0\.0\.1:\d+ - 400 29B in .+)",
      R"("GET http://node/health HTTP/1.1" from 127\.0\.0\.1:\d+ - 401 12B in .+)",
      R"("GET http://node/health HTTP/1.1" from 127\.0\.0\.1:\d+ - 200 0B in .+)",
      R"("GET http://node/nothing HTTP/1.1" from 127\.0\.0\.1:\d+ - 404 19B in .+)",
      R"("DELETE http://node/health HTTP/1.1" from 127\.0\.0\.1:\d+ - 405 0B in .+)",
      R"("GET http://node/throw HTTP/1.1" from 127\.0\.0\.1:\d+ - 500 0B in .+)",
      R"("POST http://node/transaction\?q=not-covered HTTP/1.1" from 127\.0\.0\.1:\d+ - 200 3B in .+)",
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + expected[i]);
    // The index is shifted by one to step over the banner.
    EXPECT_TRUE(std::regex_match(lines[i + 1], line)) << lines[i + 1];
  }
}

TEST_F(WebServerTest, HundredMebibyteBodyPassesAndOneByteMoreIsRefused) {
  StartServing();
  ::testing::internal::CaptureStderr();
  {
    Connection c(opts.Port);
    auto atLimit = c.Roundtrip(Signed("POST", "/transaction", std::string(kNodeLimit, 'x')));
    EXPECT_EQ(atLimit.result_int(), 200);
    EXPECT_EQ(atLimit.body(), "104857600 104857600");
  }
  {
    Connection c(opts.Port);
    // 104857601 bytes. The refusal comes as a 401 and not as a size error, because the body is
    // read during authorization, and the server doesn't keep the connection open.
    auto past = c.Roundtrip(Signed("POST", "/transaction", std::string(kNodeLimit + 1, 'x')));
    EXPECT_EQ(past.result_int(), 401);
    EXPECT_EQ(past.body(), "Unauthorized");
    EXPECT_FALSE(past.keep_alive());
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  (void)StopServing();
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(\d{2}:\d{2}:\d{2} getRequestBody: VT1-HMAC-SHA256 key-1:\S+\n)")))
      << err;
}

TEST_F(WebServerTest, ATakenPortPrintsTheBannerThenTheErrorAndReturns) {
  asio::io_context ioc;
  // Already listens on the port chosen in SetUp and has to stay alive until Start has returned, or
  // the bind would succeed.
  tcp::acceptor holder(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(opts.Port)));
  ::testing::internal::CaptureStdout();
  server->Start();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            fmt::format(
                "Starting webserver on 127.0.0.1:{0}\nError: listen tcp 127.0.0.1:{0}: bind: address already in use\n",
                opts.Port));
}

TEST(WebServerAddress, EmptyListenIsEveryAddress) {
  WebServerOptions opts{.Listen = "", .Port = FreePort(), .MaxRequestBodySize = 10};
  webtest::FakeNode node;
  WebServer server(opts, TestRoutes, node.sources());
  // Stopping before starting makes Start print its banner and the closed message and return, so no
  // second thread is needed. The empty address shows up as nothing before the colon.
  server.Stop();
  ::testing::internal::CaptureStdout();
  server.Start();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            fmt::format("Starting webserver on :{}\nError: http: Server closed\n", opts.Port));
}

}  // namespace
}  // namespace vantrel::webserver
