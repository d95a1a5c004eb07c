#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/services/webserver/headers.hpp"

namespace vantrel::webserver {

// What the plain server adds to a handler's answer before sending it.
struct AnswerFraming {
  int Status = 200;
  unsigned Version = 11;    // 10 or 11, the request's
  bool KeepAlive = true;    // whether the connection stays open after this answer
  bool BodyAllowed = true;  // false for 1xx, 204 and 304: no body and no Content-Length
  size_t BodyBytes = 0;     // the Content-Length to declare (also for HEAD, which sends no body)
  std::string_view Date;    // the "Date" value to add when the fields have none
};

// The status line and header block of an answer (up to and including the empty
// line), byte for byte as Beast's serializer writes the response the plain server
// builds from `fields` and `framing`; the fields keep their order and spelling.
// Written into `out` (replacing what it held, keeping its capacity). False, with
// `out` unspecified, when the fields need Beast's own handling: they name
// "Connection", "Content-Length" or "Transfer-Encoding" (whose values Beast
// rewrites), or the status is outside 100-999.
[[nodiscard]] bool WritePlainAnswerHead(const Headers& fields, const AnswerFraming& framing, std::string& out);

// `when` as an HTTP date, "Tue, 29 Dec 2026 07:05:09 GMT".
[[nodiscard]] std::string HttpDate(std::chrono::system_clock::time_point when);

// HttpDate of now, formatted once per second per thread.
[[nodiscard]] const std::string& CurrentHttpDate();

}  // namespace vantrel::webserver
