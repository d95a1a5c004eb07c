#pragma once

#include <cstdint>

#include "pkg/metrics/registry.hpp"
#include "pkg/services/webserver/router.hpp"

namespace vantrel::webserver {

// The API's request metrics, by route pattern ("/v1/transaction/{txn_id}", or "unmatched"
// for a path no route serves):
//   vantrel_http_requests_total{route,method,status}     requests answered
//   vantrel_http_request_duration_seconds{route}          from the step to the answer
//   vantrel_http_requests_in_flight                       requests inside the step now
//   vantrel_http_request_body_bytes_total{route}          declared body lengths (a chunked
//                                                         body, of unknown length, adds 0)
// The method label is one of the standard methods or "other", so that what a client
// sends cannot grow the label sets without bound.
class RequestMetrics {
 public:
  // Registers the families in `registry`, which must outlive this object.
  explicit RequestMetrics(metrics::Registry& registry);
  RequestMetrics(const RequestMetrics&) = delete;
  RequestMetrics& operator=(const RequestMetrics&) = delete;

  // The request step that counts every request through it, with its route as `router`
  // knows it; it refers to this object and to `router`, which must outlive it. Put it in
  // front of every other step, so that every answer is counted, the recoverer's too.
  [[nodiscard]] Middleware Step(const Router& router);

  struct RouteSeries;

 private:
  // The children of one (route, method, status): resolved once per thread, then kept.
  [[nodiscard]] const RouteSeries& seriesFor(const std::string* pattern, int method, int status);

  uint64_t instance_;
  metrics::Family<metrics::Counter>& requests_;
  metrics::Family<metrics::Histogram>& duration_;
  metrics::UpDownGauge& inFlight_;
  metrics::Family<metrics::Counter>& bodyBytes_;
};

// The node's request metrics, in metrics::NodeRegistry().
[[nodiscard]] RequestMetrics& NodeRequestMetrics();

}  // namespace vantrel::webserver
