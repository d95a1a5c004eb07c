#pragma once

#include <string>
#include <string_view>

// The node's request authorization, from the client's side: an HMAC-SHA-256 over six
// facts of the request, sent as "VT1-HMAC-SHA256 <key id>:<Base64 MAC>".
namespace vantrel::cli {

struct RequestFacts {
  std::string Method;       // upper-cased into the message
  std::string Path;         // the decoded path, without the query
  std::string ChainId;      // the "Vantrel" header
  std::string Timestamp;    // the "Timestamp" header
  std::string ContentType;  // the "Content-Type" header, empty when none is sent
  std::string_view Body;
};

// The six lines joined by line feeds; the last is the Base64 SHA-256 of the body.
[[nodiscard]] std::string HmacMessage(const RequestFacts& facts);

// The Authorization header value for a request signed with key `keyId` / `secret`.
// The secret's bytes are the HMAC key as they are.
[[nodiscard]] std::string AuthorizationHeader(std::string_view keyId, std::string_view secret,
                                              const RequestFacts& facts);

}  // namespace vantrel::cli
