#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/records.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/services/webserver/body_budget.hpp"
#include "pkg/services/webserver/router.hpp"

namespace vantrel::middleware {

// The request facts a client's MAC covers.
struct AuthData {
  std::string VtId;          // "Vantrel" header, as received
  std::string HttpVerb;      // the method, as received
  std::string Path;          // the decoded path, without the query
  std::string TimestampStr;  // "Timestamp" header, as received (empty when absent)
  std::string ContentType;   // "Content-Type" header, as received (empty when absent)
  std::string Content;       // the whole body
};

// The HMAC authorization step. The client sends
//   Authorization: VT1-HMAC-SHA256 <key id>:<Base64 of HMAC-SHA-256>
// over method, path, chain id, timestamp, content type and the body's SHA-256.
// The step re-buffers the body, looks the key up in the chain's auth-key store
// and passes the request on only when the received header equals the one it
// computes (compared in constant time). Every refusal answers 401 "Unauthorized";
// malformed headers and unreadable bodies also write one line to standard error.
// Needs the chain context in front of it. Keeps nothing between requests.
[[nodiscard]] webserver::Handler ApiKeyAuthorizer(webserver::Handler next);

// What the node may add to the authorization step.
struct AuthorizerOptions {
  // When set, a request whose "Timestamp" is not Unix seconds (decimal digits) within
  // this many seconds of GetCurrentTime is refused like one with a wrong MAC, so that a
  // captured request cannot be replayed later. Unset: the timestamp is any text.
  std::optional<int64_t> MaxClockSkewSeconds = std::nullopt;
  // Where a kept body reserves its room; null: no node-wide bound. Must outlive the step.
  webserver::BodyBudget* Budget = nullptr;
  // The most body bytes one request may send (the body-size limit in front of the step):
  // what a body of unknown length reserves.
  int64_t MaxBodyBytes = 0;
};

// The authorization step with `options`. Without any option set it is ApiKeyAuthorizer.
//
// The key is looked up before the body is read. Without a key (or when the lookup
// fails) the body is only discarded, never kept: its bytes are counted, after the
// answer when they are still arriving, and a body past the limit still writes its
// "getRequestBody" line. With a key, the body is hashed as it is read and kept for the
// endpoint, within the budget's room.
[[nodiscard]] webserver::Middleware ApiKeyAuthorizerWith(AuthorizerOptions options);

// True when `header` begins with the scheme name "VT1-HMAC-SHA256".
[[nodiscard]] bool isValidAuthHeader(std::string_view header);

// The key id of "<scheme> <key id>:<mac>": empty unless the header splits at
// spaces into exactly two parts and its second part at colons into exactly two.
[[nodiscard]] std::string getAuthKeyIdFromHeader(std::string_view header);

// Reads the whole body, puts an in-memory copy back in its place and sets the
// request's ContentLength and "Content-Length" header to its size. Returns the
// bytes, or the read error (then the request is left as it was).
[[nodiscard]] Result<std::string> getRequestBody(webserver::Request& r);

// The MAC's input: upper-cased verb, path, chain id, timestamp, content type and
// the Base64 of the body's SHA-256, joined by line feeds.
[[nodiscard]] std::string hmacMessage(const AuthData& data);

// HMAC-SHA-256 of `message` keyed by the bytes of key.Key; 32 bytes.
[[nodiscard]] std::string createHmac(const models::AuthKey& key, std::string_view message);

// The header a client holding `key` sends for `data`:
// "VT1-HMAC-<Algorithm> <KeyId>:<Base64 MAC>".
[[nodiscard]] std::string getAuthorization(const models::AuthKey& key, const AuthData& data);

}  // namespace vantrel::middleware
