#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/errors/error.hpp"
#include "pkg/utils/http/headers.hpp"

namespace vantrel::http {

// How a handler answers. The status is sent once: by the first WriteHeader, or as
// 200 by the first Write. Header changes after that have no effect on the answer.
// A writer belongs to the one thread that serves its request.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The answer's header fields, to change before the status is sent.
  virtual Headers& Header() = 0;
  // Sends `status`; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Appends `bytes` to the body, sending 200 first when no status was sent.
  // Fails when the answer can no longer carry a body.
  [[nodiscard]] virtual Status Write(std::string_view bytes) = 0;

  // Whether a status has been sent.
  [[nodiscard]] virtual bool StatusSent() const = 0;
  // The status sent, or 0 before one was sent.
  [[nodiscard]] virtual int StatusCode() const = 0;
  // Body bytes written so far.
  [[nodiscard]] virtual int64_t BytesWritten() const = 0;
};

}  // namespace vantrel::http
