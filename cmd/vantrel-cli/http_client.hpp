#pragma once

#include <map>
#include <string>

#include "pkg/errors/error.hpp"

// A small blocking HTTP/1.1 client: one connection per request, plain HTTP only.
namespace vantrel::cli {

struct Endpoint {
  std::string Host;
  std::string Port;
  std::string PathPrefix;  // "" or "/prefix" without a trailing slash
};

// Reads "http://host[:port][/prefix]". Fails, saying what form is expected, for any
// other scheme or an empty host.
[[nodiscard]] Result<Endpoint> ParseUrl(const std::string& url);

struct HttpRequest {
  std::string Method;
  std::string Target;  // path and query, already percent-encoded
  std::map<std::string, std::string> Headers;
  std::string Body;
};

struct HttpResponse {
  int Status = 0;
  std::string Reason;
  std::string ContentType;
  std::string Body;
};

// What the user can do about a refusal that the node words tersely on purpose: after a
// 401 (which never says why) that the key and the chain must belong together, after a
// 400 "invalid transaction type" how to register one. Empty for any other answer.
[[nodiscard]] std::string RefusalHint(const HttpResponse& answer);

// Sends one request and reads the whole answer. Fails with the connection's or the
// parser's description when the node cannot be reached or answers no valid HTTP.
[[nodiscard]] Result<HttpResponse> Send(const Endpoint& endpoint, const HttpRequest& request);

}  // namespace vantrel::cli
