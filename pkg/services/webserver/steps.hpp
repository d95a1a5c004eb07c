#pragma once

#include <stdexcept>
#include <string>

#include "pkg/services/webserver/router.hpp"

// The router's own request steps: the request logger and the recoverer.
namespace vantrel::webserver {

// Writes one line per request to `fd` after the answer has been produced:
//   "GET http://host/uri HTTP/1.1" from 10.0.0.1:5000 - 200 12B in 1.2ms
// behind the standard date/time prefix. With `color` the pieces carry ECMA-48
// SGR colours. The status is the one the client receives (200 when the handler
// sent none).
[[nodiscard]] Middleware RequestLoggerTo(int fd, bool color);
// The request logger on standard output, coloured when standard output is a
// character device.
[[nodiscard]] Middleware RequestLogger();

// Catches any exception thrown by a later step or a handler, writes it with a
// stack trace to standard error and, unless the request's "Connection" header is
// exactly "Upgrade", answers 500 with an empty body. An answer whose status was
// already sent is left as it stands.
[[nodiscard]] Middleware Recoverer();

// The exception a request step or handler throws for an unexpected failure that
// the recoverer answers with 500; it carries the stack trace of where it was made.
class PanicError : public std::runtime_error {
 public:
  explicit PanicError(const std::string& text);
  [[nodiscard]] const std::string& Trace() const { return trace_; }

 private:
  std::string trace_;
};

// Throws a PanicError with `text`.
[[noreturn]] void Panic(const std::string& text);

}  // namespace vantrel::webserver
