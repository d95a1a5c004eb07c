/*
 * Starts the metrics listener on the loopback address and talks to it over real HTTP connections,
 * checking the answers, the error for a port already taken, and shutdown. Ask sends one blocking
 * request on a connection of its own, and Populated supplies a registry with varied content to
 * serve. The last test pipes the served text through promtool, so that program has to be on the
 * PATH.
 */
#include "pkg/metrics/listener/listener.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <string>

#include "pkg/metrics/process.hpp"

namespace vantrel::metrics::listener {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Answer {
  int status = 0;
  std::string contentType;
  std::string allow;
  std::string body;
};

// Fully synchronous: each step blocks until done, and a refused connection or a broken answer
// throws, which fails the calling test. The 11 is Beast's notation for HTTP/1.1.
Answer Ask(int port, http::verb method, const std::string& target) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1");
  // Sets the length headers from the body; an empty POST gets Content-Length: 0, so the server
  // does not wait for more.
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  // The header lookups return views into res, so they are copied into strings before res goes
  // away. A header that is absent gives an empty string.
  return {static_cast<int>(res.result_int()), std::string(res[http::field::content_type]),
          std::string(res[http::field::allow]), res.body()};
}

// A registry with one metric of every kind and the process metrics, as the node has.
class Populated {
 public:
  Populated() {
    RegisterBuildInfo(reg);
    reg.AddCollector(NewProcessCollector());
    auto& requests = reg.NewCounterFamily("vantrel_test_requests_total", "Requests by route and status.",
                                          {"route", "method", "status"});
    requests.WithLabelValues({"/v1/transaction/{txn_id}", "GET", "200"}).Add(3);
    // This label value holds a quote, a backslash and a newline, the three characters that need
    // escaping, so the promtool test covers them too.
    requests.WithLabelValues({"unmatched \"route\"\\\n", "POST", "404"}).Inc();
    reg.NewGauge("vantrel_test_last_block_id", "The last block's id.").Set(17);
    reg.NewUpDownGauge("vantrel_test_requests_in_flight", "Requests being served.").Inc();
    auto& durations = reg.NewHistogramFamily("vantrel_test_request_duration_seconds", "Request duration.", {"route"},
                                             DurationBuckets());
    durations.WithLabelValues({"/health"}).Observe(0.002);
    durations.WithLabelValues({"/health"}).Observe(3);
    reg.NewGaugeFunc("vantrel_test_seconds_since_last_block", "Seconds since the last block.").Bind([] { return 4.5; });
  }
  Registry reg;
};

TEST(MetricsListener, ServesMetricsAndNothingElse) {
  // Declared before the listener and therefore destroyed after it, so the registry is still there
  // while the listener shuts down.
  Populated p;
  Listener listener(p.reg, {});
  ASSERT_TRUE(listener.Start());
  // The options name no port, so the number is asked for after Start has bound one.
  const int port = listener.BoundPort();
  EXPECT_EQ(listener.URL(), "http://127.0.0.1:" + std::to_string(port) + "/metrics");

  const Answer metrics = Ask(port, http::verb::get, "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.contentType, "text/plain; version=0.0.4; charset=utf-8");
  // The search starts at 1 to skip the "# HELP" at position 0. It finds the second family's
  // header, and the substring is exactly the first family.
  EXPECT_EQ(metrics.body.substr(0, metrics.body.find("# HELP", 1)),
            "# HELP vantrel_build_info The node's build: always 1, with the version as a label.\n"
            "# TYPE vantrel_build_info gauge\n"
            "vantrel_build_info{version=\"" +
                std::string(BuildVersion()) + "\"} 1\n");
  EXPECT_NE(metrics.body.find("vantrel_test_requests_total{route=\"/v1/transaction/{txn_id}\",method=\"GET\","
                              "status=\"200\"} 3\n"),
            std::string::npos);
  // The leading newline ties the match to the start of a line, so the name inside a HELP or TYPE
  // line does not count.
  EXPECT_NE(metrics.body.find("\nprocess_open_fds "), std::string::npos);
  // The query string does not change what is served.
  EXPECT_EQ(Ask(port, http::verb::get, "/metrics?x=1").status, 200);

  // A known path with the wrong method gives 405 and names the allowed one, while an unknown path
  // gives 404.
  const Answer post = Ask(port, http::verb::post, "/metrics");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.allow, "GET");
  // The path must match exactly: neither a trailing slash nor a longer name with the same
  // beginning is accepted.
  for (const char* path : {"/", "/metrics/", "/metricsx", "/v1/health"}) {
    EXPECT_EQ(Ask(port, http::verb::get, path).status, 404) << path;
  }
  listener.Stop();
  // Stop may be called again on a stopped listener, and the destructor still follows.
  listener.Stop();
}

TEST(MetricsListener, ReportsABindFailure) {
  Registry reg;
  Listener first(reg, {});
  ASSERT_TRUE(first.Start());
  // The first listener stays alive and holds its port, so binding the same address and port must
  // fail.
  Listener second(reg, {.Address = "127.0.0.1", .Port = first.BoundPort()});
  auto started = second.Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "metrics listener: listen tcp 127.0.0.1:" + std::to_string(first.BoundPort()) +
                                           ": bind: address already in use");
}

TEST(MetricsListener, StopsWhenStoppedRightAfterStart) {
  Registry reg;
  for (int i = 0; i < 20; ++i) {
    // No explicit Stop: the destructor runs straight after Start, possibly before the listener has
    // begun serving. Twenty rounds give that narrow timing more chances to occur.
    Listener listener(reg, {});
    ASSERT_TRUE(listener.Start());
  }
}

// Prometheus's own checker, on what the listener serves.
TEST(MetricsListener, OutputPassesPromtool) {
  Populated p;
  Listener listener(p.reg, {});
  ASSERT_TRUE(listener.Start());
  const std::string body = Ask(listener.BoundPort(), http::verb::get, "/metrics").body;
  const std::string path = ::testing::TempDir() + "metrics_promtool.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // promtool opens the file.
  std::ofstream(path) << body;
  const std::string command = "promtool check metrics < " + path + " 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string said;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, out)) said.append(buf, n);
  // pclose waits for the shell and returns a wait status, which has to be decoded with the W
  // macros. The pipe has been read to its end by then, so the child cannot block on a full one.
  const int status = ::pclose(out);
  ASSERT_TRUE(WIFEXITED(status));
  // The shell exits with 127 when it cannot find the command, which separates a missing tool from
  // a rejected body.
  ASSERT_NE(WEXITSTATUS(status), 127) << "promtool is missing: scripts/setup installs it (Debian's prometheus)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << said << "\non:\n" << body;
  // An exit code of 0 is not enough: a remark printed by promtool fails the test too.
  EXPECT_EQ(said, "") << body;
}

}  // namespace
}  // namespace vantrel::metrics::listener
