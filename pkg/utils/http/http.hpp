#pragma once

#include <fmt/printf.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/errors/error.hpp"
#include "pkg/utils/http/json_decode.hpp"
#include "pkg/utils/http/request.hpp"
#include "pkg/utils/http/response.hpp"
#include "pkg/utils/json/value.hpp"
#include "pkg/utils/json/writer.hpp"

// The answers every endpoint gives and the decoder of their JSON request bodies.
//
// Every writer sets "Content-Type: application/json", sends its status once and writes one
// JSON text followed by a line feed; it is the last thing its caller writes. Writers never
// fail towards their caller: a failed encoding or write of a success answer is logged at
// WARN, an error answer's own failures are ignored. All run on the request's thread and
// touch only that request's answer.
namespace vantrel::http {

inline constexpr std::string_view kContentTypeJson = "application/json";

// 200 with `text` (already JSON) and a line feed.
void WriteResp(ResponseWriter& w, std::string_view text);

// 200 with the canonical encoding of `value` (object members sorted by key) and a line feed.
void WriteJsonResp(ResponseWriter& w, const json::Value& value);

// A value that encodes itself through `WriteJson(json::Writer&, const T&)` (records, whose
// members keep their declaration order); that function may return nothing or a Status.
template <class T>
concept WritesJson = requires(json::Writer& writer, const T& value) { WriteJson(writer, value); };

namespace detail {
// Sends 200 and the encoded text, or logs the encoding error (the body then stays empty).
void writeEncodedJson(ResponseWriter& w, const Result<std::string>& encoded);
}  // namespace detail

// 200 with the encoding of a record-like `value` and a line feed.
template <WritesJson T>
void WriteJsonResp(ResponseWriter& w, const T& value) {
  json::Writer writer;
  if constexpr (std::is_void_v<decltype(WriteJson(writer, value))>) {
    WriteJson(writer, value);
    detail::writeEncodedJson(w, writer.Take());
  } else {
    const vantrel::Status written = WriteJson(writer, value);
    if (!written) {
      detail::writeEncodedJson(w, Fail(written.error()));
      return;
    }
    detail::writeEncodedJson(w, writer.Take());
  }
}

// `status` with {"error":message} and a line feed.
void WriteErrorResp(ResponseWriter& w, int status, std::string_view message);

// `status` with the canonical encoding of `body` and a line feed: an error answer that
// carries more than its message ({"error":message, ...}). An encoding error is ignored.
void WriteErrorJsonResp(ResponseWriter& w, int status, const json::Value& body);

namespace detail {
// The message of a printf-style call; a format given alone is used as it stands, so an
// error text holding "%" is never misread as a directive.
template <class... Args>
std::string formatMessage(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return std::string(format);
  } else {
    try {
      return fmt::sprintf(format, args...);
    } catch (const fmt::format_error& err) {
      // An error answer is still given: the format as it stands, with the reason.
      return std::string(format) + " (format error: " + err.what() + ")";
    }
  }
}
}  // namespace detail

// 400 with the formatted message.
template <class... Args>
void WriteBadRequestResp(ResponseWriter& w, std::string_view format, const Args&... args) {
  WriteErrorResp(w, 400, detail::formatMessage(format, args...));
}

// 404 with the formatted message.
template <class... Args>
void WriteNotFoundResp(ResponseWriter& w, std::string_view format, const Args&... args) {
  WriteErrorResp(w, 404, detail::formatMessage(format, args...));
}

// 500 with "Internal Server Error".
void WriteInternalServerErrorResp(ResponseWriter& w);

namespace detail {
// Reads the whole body; a read error is not reported, whatever was read is decoded.
[[nodiscard]] std::string readBody(const Request& r);
// Answers 400 "invalid request json" and logs why, unless `decoded` is one value standing
// alone in `body`. Returns whether the body was accepted.
[[nodiscard]] bool acceptDecodedBody(ResponseWriter& w, std::string_view body, const Result<std::size_t>& decoded);
}  // namespace detail

// Decodes the request body into `target`. True when the body held exactly one acceptable
// JSON value (only whitespace, or a "]" or "}" may follow it), which is then in `target`.
// False when it has already answered 400 {"error":"invalid request json"}: the caller then
// returns without writing anything.
// A StoredText field's bytes are taken from the body itself when they stand in it as they are.
template <DecodableRecord R>
[[nodiscard]] bool DecodeHttpRequestBody(ResponseWriter& w, const Request& r, R& target) {
  std::string body = detail::readBody(r);
  DeferredTexts deferred(body);
  if (!detail::acceptDecodedBody(w, body, DecodeFirstJsonValue(body, target, &deferred))) return false;
  deferred.Resolve(std::move(body));
  return true;
}

}  // namespace vantrel::http
