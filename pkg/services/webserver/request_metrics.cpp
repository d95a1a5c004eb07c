/*
 * Counts and times requests as a step around the next handler. The step finds the route pattern
 * first, runs the handler, then adds the result to the counters and the histogram that seriesFor
 * returns for route, method and status. Those children come from a per-thread cache, filled from
 * the registered families on a miss. Route patterns serve as keys by address, so the router that
 * owns their text has to stay alive.
 */
#include "pkg/services/webserver/request_metrics.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/metrics/node_registry.hpp"

namespace vantrel::webserver {

namespace {

constexpr std::array<std::string_view, 8> kMethods = {"GET",  "POST",    "PUT",   "DELETE",
                                                      "HEAD", "OPTIONS", "PATCH", "other"};
constexpr std::string_view kUnmatched = "unmatched";

// The search stops before the last entry, which is the fallback: "PATCH" gives 6, while "TRACE"
// and a lower-case "get" give 7.
int MethodIndex(std::string_view method) {
  for (size_t i = 0; i + 1 < kMethods.size(); ++i) {
    if (kMethods[i] == method) return static_cast<int>(i);
  }
  return static_cast<int>(kMethods.size() - 1);
}

// Compares `pattern` by address, not by text; a null pointer is the key for unmatched paths.
struct SeriesKey {
  uint64_t instance;
  const std::string* pattern;
  int method;
  int status;
  bool operator==(const SeriesKey&) const = default;
};

struct SeriesKeyHash {
  size_t operator()(const SeriesKey& k) const {
    size_t h = std::hash<const void*>()(k.pattern);
    // Method and status share one number without clashing for three-digit statuses: GET 200 gives
    // 200, POST 404 gives 1404.
    h ^= (k.instance * 0x9E3779B97F4A7C15ull) + static_cast<size_t>(k.method * 1000 + k.status);
    return h;
  }
};

std::atomic<uint64_t> nextInstance{1};

}  // namespace

struct RequestMetrics::RouteSeries {
  metrics::Counter* requests = nullptr;
  metrics::Histogram* duration = nullptr;
  metrics::Counter* bodyBytes = nullptr;
};

RequestMetrics::RequestMetrics(metrics::Registry& registry)
    : instance_(nextInstance.fetch_add(1)),
      requests_(registry.NewCounterFamily("vantrel_http_requests_total",
                                          "API requests answered, by route pattern, method and status.",
                                          {"route", "method", "status"})),
      duration_(registry.NewHistogramFamily("vantrel_http_request_duration_seconds",
                                            "Time from a request's arrival at the request steps to its answer, "
                                            "by route pattern.",
                                            {"route"}, metrics::DurationBuckets())),
      inFlight_(registry.NewUpDownGauge("vantrel_http_requests_in_flight", "API requests being served now.")),
      bodyBytes_(registry.NewCounterFamily("vantrel_http_request_body_bytes_total",
                                           "Request body bytes declared by Content-Length, by route pattern.",
                                           {"route"})) {}

// Each I/O thread keeps its own map from (route, method, status) to the children: after
// the first request of a kind on a thread, counting it takes no lock. The instance number
// keeps apart the series of RequestMetrics objects made one after another at one address.
const RequestMetrics::RouteSeries& RequestMetrics::seriesFor(const std::string* pattern, int method, int status) {
  thread_local std::unordered_map<SeriesKey, RouteSeries, SeriesKeyHash> cache;
  const SeriesKey key{instance_, pattern, method, status};
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  const std::string_view route = pattern != nullptr ? std::string_view(*pattern) : kUnmatched;
  const std::string statusText = std::to_string(status);
  RouteSeries series{
      .requests = &requests_.WithLabelValues({route, kMethods[static_cast<size_t>(method)], statusText}),
      .duration = &duration_.WithLabelValues({route}),
      .bodyBytes = &bodyBytes_.WithLabelValues({route}),
  };
  // The returned reference stays good when later inserts rehash the map, as unordered_map does not
  // move its elements.
  return cache.emplace(key, series).first->second;
}

Middleware RequestMetrics::Step(const Router& router) {
  return [this, &router](Handler next) -> Handler {
    return [this, &router, next = std::move(next)](ResponseWriter& w, Request& r) {
      const auto start = std::chrono::steady_clock::now();
      inFlight_.Inc();
      // Its destructor lowers the gauge even if `next` throws; the counting after `next` is then
      // skipped.
      struct LeaveInFlight {
        metrics::UpDownGauge& gauge;
        ~LeaveInFlight() { gauge.Dec(); }
      } leave{inFlight_};
      // Looked up before the steps run: a request refused by a step (401, 413) counts
      // under the route it asked for.
      const std::string* pattern = router.PatternOf(r);
      // Method and length are read before `next`, which gets the request by mutable reference and
      // could change them.
      const int method = MethodIndex(r.Method);
      const int64_t declared = r.ContentLength;
      next(w, r);
      // A status of 0 means the handler sent none; it is counted as the 200 the client receives.
      const int status = w.StatusCode() != 0 ? w.StatusCode() : 200;
      const RouteSeries& series = seriesFor(pattern, method, status);
      series.requests->Inc();
      if (declared > 0) series.bodyBytes->Add(static_cast<uint64_t>(declared));
      series.duration->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    };
  };
}

RequestMetrics& NodeRequestMetrics() {
  // Created on the first call and never deleted, so threads still running at process exit can use
  // it.
  static RequestMetrics* const node = new RequestMetrics(metrics::NodeRegistry());
  return *node;
}

}  // namespace vantrel::webserver
