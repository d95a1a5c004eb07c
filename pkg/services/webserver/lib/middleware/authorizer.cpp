#include "pkg/services/webserver/lib/middleware/authorizer.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <span>
#include <vector>

#include "pkg/crypto/sodium_adapter.hpp"
#include "pkg/services/webserver/lib/middleware/chain_ctx.hpp"
#include "pkg/services/webserver/line_logger.hpp"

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

void serveAuthorized(const webserver::Handler& next, webserver::ResponseWriter& w, webserver::Request& r) {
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
  auto body = readWholeBody(r);
  if (!body) {
    logRefusal("getRequestBody", header);
    return answerUnauthorized(w);
  }

  const CtxInfo& info = GetChainFromCtx(r.Ctx);
  AuthData data{
      .VtId = std::string(r.Header.Get("Vantrel")),
      .HttpVerb = r.Method,
      .Path = r.Path,
      .TimestampStr = std::string(r.Header.Get("Timestamp")),
      .ContentType = std::string(r.Header.Get("Content-Type")),
      .Content = std::move(*body),
  };

  auto key = info.Repos->Auth->Get(r.Ctx, keyId);
  if (!key || !key->has_value()) return answerUnauthorized(w);

  const std::string expected = getAuthorization(**key, data);
  if (!crypto::ConstantTimeEqual(expected, header)) return answerUnauthorized(w);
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

namespace {

// The digest line of a request without a body, as most GET requests are.
const std::string& emptyContentDigest() {
  static const std::string digest = base64Of(crypto::Sha256(""));
  return digest;
}

}  // namespace

std::string hmacMessage(const AuthData& data) {
  const std::string digest = data.Content.empty() ? emptyContentDigest() : base64Of(crypto::Sha256(data.Content));
  const std::string_view lines[] = {data.Path, data.VtId, data.TimestampStr, data.ContentType, digest};
  std::string message = upperAscii(data.HttpVerb);
  size_t size = message.size();
  for (std::string_view line : lines) size += 1 + line.size();
  message.reserve(size);
  for (std::string_view line : lines) message.append(1, '\n').append(line);
  return message;
}

std::string createHmac(const models::AuthKey& key, std::string_view message) {
  crypto::Hash32 mac = crypto::HmacSha256(key.Key, message);
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

std::string getAuthorization(const models::AuthKey& key, const AuthData& data) {
  const crypto::Hash32 mac = crypto::HmacSha256(key.Key, hmacMessage(data));
  const std::string macText = base64Of(mac);
  std::string header;
  header.reserve(9 + key.Algorithm.size() + 1 + key.KeyId.size() + 1 + macText.size());
  header.append("VT1-HMAC-").append(key.Algorithm).append(1, ' ').append(key.KeyId).append(1, ':').append(macText);
  return header;
}

webserver::Handler ApiKeyAuthorizer(webserver::Handler next) {
  return [next = std::move(next)](webserver::ResponseWriter& w, webserver::Request& r) { serveAuthorized(next, w, r); };
}

}  // namespace vantrel::middleware
