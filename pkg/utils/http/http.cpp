/*
 * Writes the JSON answers of the endpoints and takes in their request bodies. An answer starts
 * with startAnswer, which sends the status before the outcome of the encoding is looked at, so an
 * encoding failure can only leave the body empty and not change the status. For requests, readBody
 * collects the bytes and acceptDecodedBody judges what the decoder made of them, answering 400
 * itself when it refuses.
 */
#include "pkg/utils/http/http.hpp"

#include "pkg/errors/errors.hpp"
#include "pkg/log/logger.hpp"

namespace vantrel::http {

namespace {

void startAnswer(ResponseWriter& w, int status) {
  // Set before the status is sent, so that it goes out with it.
  w.Header().Set("Content-Type", kContentTypeJson);
  w.WriteHeader(status);
}

void writeSuccessBody(ResponseWriter& w, std::string text) {
  text.push_back('\n');
  if (auto written = w.Write(text); !written) {
    log::Warnf("error encoding JSON response: %s", written.error().Message());
  }
}

}  // namespace

void WriteResp(ResponseWriter& w, std::string_view text) {
  startAnswer(w, 200);
  writeSuccessBody(w, std::string(text));
}

namespace detail {

void writeEncodedJson(ResponseWriter& w, const Result<std::string>& encoded) {
  startAnswer(w, 200);
  if (!encoded) {
    log::Warnf("error encoding JSON response: %s", encoded.error().Message());
    return;
  }
  writeSuccessBody(w, *encoded);
}

std::string readBody(const Request& r) {
  std::string body;
  // A request without a body object gives the same empty text as one with an empty body.
  if (r.Body) (void)ReadAll(*r.Body, body);
  return body;
}

bool acceptDecodedBody(ResponseWriter& w, std::string_view body, const Result<std::size_t>& decoded) {
  if (!decoded) {
    log::Warnf("error decoding JSON request body: %s", decoded.error().Message());
    WriteBadRequestResp(w, errors::ErrInvalidRequestJson().Message());
    return false;
  }
  // `*decoded` is the offset just past the first value: `{"a":1} 2` is refused for the 2, while
  // `{"a":1}}` passes.
  if (!NothingButAClosingByteFollows(body, *decoded)) {
    log::Warnf("Request body must only contain a single JSON object");
    WriteBadRequestResp(w, errors::ErrInvalidRequestJson().Message());
    return false;
  }
  return true;
}

}  // namespace detail

void WriteJsonResp(ResponseWriter& w, const json::Value& value) {
  detail::writeEncodedJson(w, json::WriteCanonical(value));
}

void WriteErrorResp(ResponseWriter& w, int status, std::string_view message) {
  startAnswer(w, status);
  std::string body = "{\"error\":";
  json::AppendString(body, message);
  body += "}\n";
  (void)w.Write(body);
}

void WriteErrorJsonResp(ResponseWriter& w, int status, const json::Value& body) {
  startAnswer(w, status);
  auto encoded = json::WriteCanonical(body);
  // The error status has already been sent, so the answer ends here with an empty body.
  if (!encoded) return;
  encoded->push_back('\n');
  (void)w.Write(*encoded);
}

void WriteInternalServerErrorResp(ResponseWriter& w) { WriteErrorResp(w, 500, "Internal Server Error"); }

}  // namespace vantrel::http
