#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/context/context.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/utils/http/body.hpp"
#include "pkg/utils/http/headers.hpp"

namespace vantrel::http {

// The parts of a request target ("/a%20b/c?x=1") that routing and the request
// steps use.
struct Target {
  std::string Path;      // percent-decoded path ("/a b/c")
  std::string RawPath;   // the path as sent, only when decoding loses information ("/a%2Fb"); else empty
  std::string RawQuery;  // the text after "?", undecoded ("x=1")
};

// Splits a request target in origin form ("/path?query") or absolute form
// ("http://host/path?query"). Fails with "invalid URI for request" when the
// target is neither, and with "invalid URL escape \"%zz\"" on a bad escape.
[[nodiscard]] Result<Target> ParseTarget(std::string_view target);

// One HTTP request as the request steps and handlers see it. A copy shares the
// body reader with the original, so a step may pass on a copy bound to a new
// context (WithContext) while the body is read only once.
struct Request {
  std::string Method;      // as received ("GET")
  std::string RequestURI;  // the target as received ("/status?x=1")
  std::string Path;        // percent-decoded path
  std::string RawPath;     // see Target::RawPath
  std::string RawQuery;    // undecoded query, without "?"
  std::string Proto = "HTTP/1.1";
  std::string Host;        // the Host header (or the host of an absolute target)
  std::string RemoteAddr;  // "ip:port" of the client
  Headers Header;
  // Declared body length; -1 when unknown (chunked), 0 for no body.
  int64_t ContentLength = 0;
  std::shared_ptr<http::Body> Body = std::make_shared<StringBody>("");
  Context Ctx = Context::Background();
  // Named path segments bound by the router ("txn_id" -> "abc").
  std::vector<std::pair<std::string, std::string>> PathParams;

  // A copy of this request carrying `ctx`.
  [[nodiscard]] Request WithContext(Context ctx) const;
  // The router's value for the named path parameter, or empty when there is none.
  [[nodiscard]] std::string_view PathValue(std::string_view name) const;
  // The first value of `key` in the query string, percent-decoded ("+" is a space);
  // empty when absent.
  [[nodiscard]] std::string QueryValue(std::string_view key) const;
};

// A request for handler tests and in-process use: `target` is parsed as the
// server would (an invalid target is a fatal check), Host is "example.com",
// RemoteAddr "192.0.2.1:1234", and `body` is the body with its length declared.
[[nodiscard]] Request NewRequest(std::string_view method, std::string_view target, std::string body = {});

}  // namespace vantrel::http
