#include "pkg/services/webserver/lib/middleware/authorizer.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <span>
#include <vector>

#include "pkg/crypto/sodium_adapter.hpp"
#include "pkg/services/webserver/lib/middleware/chain_ctx.hpp"
#include "pkg/services/webserver/line_logger.hpp"
#include "pkg/utils/time/time.hpp"

namespace vantrel::middleware {

namespace {

constexpr std::string_view kSchemeName = "VT1-HMAC-SHA256";

// Splits at every occurrence of `sep`; an empty text is one empty part.
std::vector<std::string_view> splitAll(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string upperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string base64Of(const crypto::Hash32& bytes) { return crypto::EncodeBase64(std::span<const uint8_t>(bytes)); }

void logRefusal(std::string_view step, std::string_view header) {
  webserver::WriteLogLine(STDERR_FILENO, fmt::format("{}: {}", step, header));
}

// Reads the whole body and sets the request's ContentLength and "Content-Length" header
// to its size; the request's body is then read to its end.
Result<std::string> readWholeBody(webserver::Request& r) {
  std::string bytes;
  if (auto read = webserver::ReadAll(*r.Body, bytes); !read) return Fail(read.error());
  r.ContentLength = static_cast<int64_t>(bytes.size());
  r.Header.Set("Content-Length", std::to_string(bytes.size()));
  return bytes;
}

void answerUnauthorized(webserver::ResponseWriter& w) {
  w.WriteHeader(401);
  (void)w.Write("Unauthorized");
}

// The digest line of a request without a body, as most GET requests are.
const std::string& emptyContentDigest() {
  static const std::string digest = base64Of(crypto::Sha256(""));
  return digest;
}

// The MAC's input with the body's digest line already computed.
std::string hmacMessageWithDigest(const AuthData& data, std::string_view digest) {
  const std::string_view lines[] = {data.Path, data.VtId, data.TimestampStr, data.ContentType, digest};
  std::string message = upperAscii(data.HttpVerb);
  size_t size = message.size();
  for (std::string_view line : lines) size += 1 + line.size();
  message.reserve(size);
  for (std::string_view line : lines) message.append(1, '\n').append(line);
  return message;
}

std::string authorizationFor(const models::AuthKey& key, std::string_view message) {
  const crypto::Hash32 mac = crypto::HmacSha256(key.Key, message);
  const std::string macText = base64Of(mac);
  std::string header;
  header.reserve(9 + key.Algorithm.size() + 1 + key.KeyId.size() + 1 + macText.size());
  header.append("VT1-HMAC-").append(key.Algorithm).append(1, ' ').append(key.KeyId).append(1, ':').append(macText);
  return header;
}

// A body read whole, with the Base64 of its SHA-256 computed while it was read.
struct HashedBody {
  std::string Bytes;
  std::string Digest;
};

// Reads the whole body, hashing each piece as it arrives, and sets the request's
// ContentLength and "Content-Length" header to its size.
Result<HashedBody> readHashedBody(webserver::Request& r) {
  HashedBody body;
  crypto::Sha256Stream sha;
  auto read = webserver::ReadAll(*r.Body, body.Bytes, [&sha](std::string_view piece) { sha.Update(piece); });
  if (!read) return Fail(read.error());
  body.Digest = body.Bytes.empty() ? emptyContentDigest() : base64Of(sha.Final());
  r.ContentLength = static_cast<int64_t>(body.Bytes.size());
  r.Header.Set("Content-Length", std::to_string(body.Bytes.size()));
  return body;
}

// Whether `text` is Unix seconds (decimal digits only) within `maxSkew` seconds of the clock.
bool timestampIsFresh(std::string_view text, int64_t maxSkew) {
  int64_t seconds = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(time::GetCurrentTime().time_since_epoch()).count();
  const int64_t apart = seconds > now ? seconds - now : now - seconds;
  return apart <= maxSkew;
}

// The room a body of the request's declared length takes: all of it, up to one byte past
// the limit (which is where reading stops); a body of unknown length may take that much.
uint64_t roomFor(const webserver::Request& r, int64_t maxBodyBytes) {
  const auto mostRead = static_cast<uint64_t>(std::max<int64_t>(maxBodyBytes, 0)) + 1;
  if (r.ContentLength < 0) return mostRead;
  return std::min(static_cast<uint64_t>(r.ContentLength), mostRead);
}

void serveAuthorized(const AuthorizerOptions& options, const webserver::Handler& next, webserver::ResponseWriter& w,
                     webserver::Request& r) {
  const std::string header(r.Header.Get("Authorization"));
  if (!isValidAuthHeader(header)) {
    logRefusal("isValidAuthHeader", header);
    return answerUnauthorized(w);
  }
  const std::string keyId = getAuthKeyIdFromHeader(header);
  if (keyId.empty()) {
    logRefusal("getAuthKeyIdFromHeader", header);
    return answerUnauthorized(w);
  }

  // The key first: a client that holds none gets no byte of its body kept.
  const CtxInfo& info = GetChainFromCtx(r.Ctx);
  auto key = info.Repos->Auth->Get(r.Ctx, keyId);
  if (!key || !key->has_value()) {
    r.Body->Discard([header](uint64_t, const std::optional<Error>& err) {
      if (err) logRefusal("getRequestBody", header);
    });
    return answerUnauthorized(w);
  }

  // Held until the request has been served: the body lives as long as the request.
  webserver::BodyBudget::Reservation room;
  if (options.Budget != nullptr && r.ContentLength != 0)
    room = options.Budget->Reserve(roomFor(r, options.MaxBodyBytes));
  auto body = readHashedBody(r);
  if (!body) {
    logRefusal("getRequestBody", header);
    return answerUnauthorized(w);
  }

  AuthData data{
      .VtId = std::string(r.Header.Get("Vantrel")),
      .HttpVerb = r.Method,
      .Path = r.Path,
      .TimestampStr = std::string(r.Header.Get("Timestamp")),
      .ContentType = std::string(r.Header.Get("Content-Type")),
      .Content = std::move(body->Bytes),
  };
  const std::string expected = authorizationFor(**key, hmacMessageWithDigest(data, body->Digest));
  if (!crypto::ConstantTimeEqual(expected, header)) return answerUnauthorized(w);
  if (options.MaxClockSkewSeconds && !timestampIsFresh(data.TimestampStr, *options.MaxClockSkewSeconds)) {
    return answerUnauthorized(w);
  }
  // The bytes go on to the handler as they are: a body may be as large as the limit allows.
  r.Body = std::make_shared<webserver::StringBody>(std::move(data.Content));
  next(w, r);
}

}  // namespace

bool isValidAuthHeader(std::string_view header) { return header.starts_with(kSchemeName); }

std::string getAuthKeyIdFromHeader(std::string_view header) {
  auto parts = splitAll(header, ' ');
  if (parts.size() != 2) return {};
  auto idAndMac = splitAll(parts[1], ':');
  if (idAndMac.size() != 2) return {};
  return std::string(idAndMac[0]);
}

Result<std::string> getRequestBody(webserver::Request& r) {
  auto bytes = readWholeBody(r);
  if (!bytes) return Fail(bytes.error());
  r.Body = std::make_shared<webserver::StringBody>(*bytes);
  return bytes;
}

std::string hmacMessage(const AuthData& data) {
  const std::string digest = data.Content.empty() ? emptyContentDigest() : base64Of(crypto::Sha256(data.Content));
  return hmacMessageWithDigest(data, digest);
}

std::string createHmac(const models::AuthKey& key, std::string_view message) {
  crypto::Hash32 mac = crypto::HmacSha256(key.Key, message);
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

std::string getAuthorization(const models::AuthKey& key, const AuthData& data) {
  return authorizationFor(key, hmacMessage(data));
}

webserver::Handler ApiKeyAuthorizer(webserver::Handler next) { return ApiKeyAuthorizerWith({})(std::move(next)); }

webserver::Middleware ApiKeyAuthorizerWith(AuthorizerOptions options) {
  return [options](webserver::Handler next) -> webserver::Handler {
    return [options, next = std::move(next)](webserver::ResponseWriter& w, webserver::Request& r) {
      serveAuthorized(options, next, w, r);
    };
  };
}

}  // namespace vantrel::middleware
