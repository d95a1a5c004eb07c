#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <cstdint>

namespace vantrel::webserver {

namespace asio = boost::asio;

// One I/O lane: an event loop with its own share of the connections. One thread runs it;
// when every thread of the lane has been inside a handler for a moment (a handler blocked
// on a slow store, or reading a large body), the server's watch adds a thread, so that
// the lane's other connections are not held up; the added thread leaves again once the
// lane has an idle thread besides it.
struct IoLane {
  std::atomic<int> connections{0};
  // Handlers running on the lane's threads right now. A lane held by a slow handler
  // gets no new connections while another lane is free.
  std::atomic<int> serving{0};
  // Threads running the lane's loop.
  std::atomic<int> runners{1};
  // When the latest handler of the lane began (steady clock, nanoseconds).
  std::atomic<int64_t> servingSince{0};
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning = asio::make_work_guard(ioc);
};

// The steady clock in nanoseconds, as IoLane::servingSince holds it.
[[nodiscard]] int64_t SteadyNanos();

}  // namespace vantrel::webserver
