/*
 * Writes an answer's status line and headers straight into a string, and supplies the date text
 * they need. WritePlainAnswerHead first asks needsBeast whether it may handle the answer at all,
 * then sizes the buffer and appends the parts in wire order. CurrentHttpDate keeps one formatted
 * date per thread, built by HttpDate.
 */
#include "pkg/services/webserver/answer_head.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ctime>

#include "pkg/services/webserver/per_second_text.hpp"

namespace vantrel::webserver {

namespace {

namespace http = boost::beast::http;

void appendNumber(std::string& out, uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion always fits and its error code needs
  // no check.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

bool needsBeast(const Headers& fields, int status) {
  if (status < 100 || status > 999) return true;
  for (const auto& [name, value] : fields.Fields()) {
    // Header names are matched without regard to case.
    if (EqualFold(name, "Connection") || EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool WritePlainAnswerHead(const Headers& fields, const AnswerFraming& framing, std::string& head) {
  if (needsBeast(fields, framing.Status)) return false;
  const bool hasDate = fields.Has("Date");
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(framing.Status));
  head.clear();
  // Four bytes per field cover the ": " and the line end; 64 is allowance for the fixed text.
  size_t size = 64 + reason.size() + framing.Date.size();
  for (const auto& [name, value] : fields.Fields()) size += name.size() + value.size() + 4;
  head.reserve(size);

  head.append("HTTP/");
  // Version 11 splits into 1 and 1, giving "HTTP/1.1".
  appendNumber(head, framing.Version / 10);
  head.push_back('.');
  appendNumber(head, framing.Version % 10);
  head.push_back(' ');
  appendNumber(head, static_cast<uint64_t>(framing.Status));
  head.push_back(' ');
  head.append(reason).append("\r\n");
  for (const auto& [name, value] : fields.Fields()) head.append(name).append(": ").append(value).append("\r\n");
  if (!hasDate) head.append("Date: ").append(framing.Date).append("\r\n");
  // An allowed but empty body still declares a length of 0.
  if (framing.BodyAllowed) {
    head.append("Content-Length: ");
    appendNumber(head, framing.BodyBytes);
    head.append("\r\n");
  }
  // HTTP/1.1 keeps the connection unless told; HTTP/1.0 closes it unless told.
  if (framing.Version >= 11 && !framing.KeepAlive) head.append("Connection: close\r\n");
  if (framing.Version < 11 && framing.KeepAlive) head.append("Connection: keep-alive\r\n");
  head.append("\r\n");
  return true;
}

std::string HttpDate(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm gmt{};
  ::gmtime_r(&t, &gmt);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
  return std::string(buf, n);
}

const std::string& CurrentHttpDate() {
  // Being per thread, the cached text needs no lock here.
  thread_local PerSecondText date(HttpDate);
  return date.Now();
}

}  // namespace vantrel::webserver
