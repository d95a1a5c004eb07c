/*
 * Sends requests through a Router in the same process, without sockets, and reads back the series
 * that the metrics step leaves in a Registry. The step is installed ahead of the others, so it
 * sees refused and unmatched requests as well as served ones. Each request gets its own recorder,
 * while the registry, the counters and the router are shared within a test. The last test builds
 * its own set twice to show that no counts carry over.
 */
#include "pkg/services/webserver/request_metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/services/webserver/recorder.hpp"
#include "tests/metrics/sample_of.hpp"

namespace vantrel::webserver {
namespace {

using metrics::LabelPairs;
using metricstest::SampleOf;

class RequestMetricsTest : public ::testing::Test {
 protected:
  RequestMetricsTest() {
    // Installed first and therefore outermost: a request refused by the next step still passes
    // through the counting. Steps have to be added before the first route.
    router.Use(counted.Step(router));
    // A step in front of the routes that refuses what carries "Refuse", as the
    // authorizer refuses before the route's handler runs.
    router.Use([](Handler next) -> Handler {
      return [next = std::move(next)](ResponseWriter& w, Request& r) {
        // Returning without calling next keeps the route's handler from running.
        if (r.Header.Has("Refuse")) return w.WriteHeader(401);
        next(w, r);
      };
    });
    router.Get("/v1/transaction/{txn_id}", [](ResponseWriter& w, Request&) { (void)w.Write("tx"); });
    router.Post("/v1/transaction", [this](ResponseWriter& w, Request&) {
      // Sampled while the request is still being handled, which is the one moment at which the
      // gauge can show it.
      inFlightInside = SampleOf(reg, "vantrel_http_requests_in_flight", {});
      w.WriteHeader(201);
    });
    router.Get("/slow", [](ResponseWriter& w, Request&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      w.WriteHeader(204);
    });
  }

  int Serve(std::string method, std::string target, std::string body = {}, bool refuse = false) {
    Request r = NewRequest(method, target, std::move(body));
    if (refuse) r.Header.Set("Refuse", "1");
    ResponseRecorder w;
    router.ServeHTTP(w, r);
    return w.Code();
  }

  // A series that does not exist reads as 0, so a wrong label in an expectation shows up as a
  // count of 0 and not as an error.
  double Requests(std::string route, std::string method, std::string status) {
    return SampleOf(reg, "vantrel_http_requests_total", {{"route", route}, {"method", method}, {"status", status}})
        .value_or(0);
  }

  // Declaration order matters: counted is built from reg, and the router holds a step made by
  // counted. They are destroyed in reverse, the router first.
  metrics::Registry reg;
  RequestMetrics counted{reg};
  Router router;
  std::optional<double> inFlightInside;
};

TEST_F(RequestMetricsTest, CountsByRoutePatternMethodAndStatus) {
  EXPECT_EQ(Serve("GET", "/v1/transaction/abc"), 200);
  // Another id and a query string still fall under the same pattern, so this and the request
  // before it make the count of 2 below.
  EXPECT_EQ(Serve("GET", "/v1/transaction/def?x=1"), 200);
  EXPECT_EQ(Serve("PUT", "/v1/transaction/abc"), 405);
  EXPECT_EQ(Serve("GET", "/v1/transaction/abc", "", true), 401);
  EXPECT_EQ(Serve("POST", "/v1/transaction", "hello"), 201);
  EXPECT_EQ(Serve("GET", "/no/such/path"), 404);
  // An empty parameter matches no route. Together with the unknown path above it gives "unmatched"
  // its 2.
  EXPECT_EQ(Serve("GET", "/v1/transaction/"), 404);
  // A method outside the known ones is counted as "other", so a client can't create a new label
  // value by inventing methods.
  EXPECT_EQ(Serve("BREW", "/v1/transaction"), 405);

  EXPECT_EQ(Requests("/v1/transaction/{txn_id}", "GET", "200"), 2);
  EXPECT_EQ(Requests("/v1/transaction/{txn_id}", "PUT", "405"), 1);
  EXPECT_EQ(Requests("/v1/transaction/{txn_id}", "GET", "401"), 1);
  EXPECT_EQ(Requests("/v1/transaction", "POST", "201"), 1);
  EXPECT_EQ(Requests("unmatched", "GET", "404"), 2);
  EXPECT_EQ(Requests("/v1/transaction", "other", "405"), 1);
  // A path's own text never becomes a label value.
  EXPECT_EQ(reg.RenderText().find("abc"), std::string::npos);

  // The 5 bytes are those of "hello". The BREW request on the same route had no body and adds
  // nothing.
  EXPECT_EQ(SampleOf(reg, "vantrel_http_request_body_bytes_total", {{"route", "/v1/transaction"}}), 5);
  // The 1 is the POST request itself, seen from inside its own handler.
  EXPECT_EQ(inFlightInside, 1);
  EXPECT_EQ(SampleOf(reg, "vantrel_http_requests_in_flight", {}), 0);
}

TEST_F(RequestMetricsTest, TimesTheWholeRequest) {
  EXPECT_EQ(Serve("GET", "/slow"), 204);
  EXPECT_EQ(SampleOf(reg, "vantrel_http_request_duration_seconds_count", {{"route", "/slow"}}), 1);
  // The handler sleeps for at least 30 ms, so the sum is at least 0.03 s. The same request
  // therefore lies above the 0.025 bucket, which stays 0, and is counted in +Inf.
  EXPECT_GE(SampleOf(reg, "vantrel_http_request_duration_seconds_sum", {{"route", "/slow"}}).value_or(0), 0.03);
  EXPECT_EQ(SampleOf(reg, "vantrel_http_request_duration_seconds_bucket", {{"route", "/slow"}, {"le", "0.025"}}), 0);
  EXPECT_EQ(SampleOf(reg, "vantrel_http_request_duration_seconds_bucket", {{"route", "/slow"}, {"le", "+Inf"}}), 1);
}

TEST_F(RequestMetricsTest, CountsEveryRequestFromManyThreads) {
  constexpr int kThreads = 12;
  constexpr int kEach = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Even threads ask for a known route and odd ones for an unknown path, so two different
      // series are raised at the same time.
      for (int i = 0; i < kEach; ++i) (void)Serve("GET", t % 2 == 0 ? "/v1/transaction/x" : "/nothing");
    });
  }
  for (auto& t : threads) t.join();
  // 12 / 2 * 400 = 2400 for each of the two series. A lost update would make the count smaller.
  EXPECT_EQ(Requests("/v1/transaction/{txn_id}", "GET", "200"), kThreads / 2 * kEach);
  EXPECT_EQ(Requests("unmatched", "GET", "404"), kThreads / 2 * kEach);
  EXPECT_EQ(SampleOf(reg, "vantrel_http_requests_in_flight", {}), 0);
}

// A second set of metrics at the address of the first keeps none of the first's series.
TEST(RequestMetricsLifetime, ANewInstanceStartsFromZero) {
  // Registry and metrics are destroyed at the end of each round, so the second round may get the
  // same addresses. A cache keyed by address that outlived them would break the count of 1.
  for (int round = 0; round < 2; ++round) {
    metrics::Registry reg;
    std::optional<RequestMetrics> counted;
    counted.emplace(reg);
    Router router;
    router.Use(counted->Step(router));
    router.Get("/a", [](ResponseWriter& w, Request&) { w.WriteHeader(200); });
    Request r = NewRequest("GET", "/a");
    ResponseRecorder w;
    router.ServeHTTP(w, r);
    EXPECT_EQ(SampleOf(reg, "vantrel_http_requests_total", {{"route", "/a"}, {"method", "GET"}, {"status", "200"}}), 1);
  }
}

}  // namespace
}  // namespace vantrel::webserver
