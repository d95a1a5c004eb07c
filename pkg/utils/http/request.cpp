/*
 * Splits a request target into a decoded path, an optional raw path and an undecoded query, and
 * looks up values in a request. ParseTarget narrows one view step by step and percent-decodes the
 * path alone. The query stays as sent until QueryValue decodes it pair by pair on each call.
 * NewRequest runs ParseTarget first and builds its Request from the result.
 */
#include "pkg/utils/http/request.hpp"

#include <fmt/format.h>

#include "pkg/errors/fatal.hpp"

namespace vantrel::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; with `plusIsSpace` (query strings) "+" becomes a space.
Result<std::string> PercentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // The bounds checks make a cut-off escape such as "%4" fail like a bad digit.
      int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Fail(fmt::format("invalid URL escape \"{}\"", text.substr(i, 3)));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits, while the loop's own step passes the "%"; "%2F" gives 2 * 16 + 15 =
      // 47, the byte "/".
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Whether a path byte is written as it is in the canonical escaped form of a path.
bool StaysUnescapedInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// ParseTarget compares this with the path as sent. "/a%20b" comes back unchanged, but "/a%2Fb"
// decodes to "/a/b" and differs, as does lower-case "%2f", because the digits written here are
// upper case.
std::string CanonicalEscapedPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char would make c >> 4 a negative index into kHex.
  for (unsigned char c : path) {
    if (StaysUnescapedInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

Result<Target> ParseTarget(std::string_view target) {
  std::string_view rest = target;
  if (rest.empty()) return Fail("invalid URI for request");
  if (rest != "*" && rest.front() != '/') {
    // Absolute form: scheme "://" authority path.
    size_t schemeEnd = rest.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) return Fail("invalid URI for request");
    rest.remove_prefix(schemeEnd + 3);
    size_t pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
  }
  Target out;
  size_t queryStart = rest.find('?');
  std::string_view rawPath = rest.substr(0, queryStart);
  if (queryStart != std::string_view::npos) out.RawQuery = std::string(rest.substr(queryStart + 1));
  auto decoded = PercentDecode(rawPath, false);
  if (!decoded) return Fail(decoded.error());
  out.Path = std::move(*decoded);
  // Keep the raw form only when the decoded path does not say the same thing,
  // e.g. an escaped "/" inside one segment.
  if (CanonicalEscapedPath(out.Path) != rawPath) out.RawPath = std::string(rawPath);
  return out;
}

// Extracts the host of an absolute-form target, or empty.
static std::string HostOfAbsoluteTarget(std::string_view target) {
  size_t schemeEnd = target.find("://");
  if (target.empty() || target.front() == '/' || schemeEnd == std::string_view::npos) return {};
  std::string_view rest = target.substr(schemeEnd + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?")));
}

Request Request::WithContext(Context ctx) const {
  Request copy = *this;
  copy.Ctx = std::move(ctx);
  return copy;
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [key, value] : PathParams) {
    // The view points into this request's PathParams, so it must not outlive the request or a
    // change to that list.
    if (key == name) return value;
  }
  return {};
}

std::string Request::QueryValue(std::string_view key) const {
  std::string_view rest = RawQuery;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // Advance before any continue, or a skipped pair would be read forever.
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    auto name = PercentDecode(pair.substr(0, eq), true);
    // A name with a bad escape is passed over, not reported.
    if (!name || *name != key) continue;
    if (eq == std::string_view::npos) return {};
    auto value = PercentDecode(pair.substr(eq + 1), true);
    // A bad escape in the value moves the search on: "x=%zz&x=2" gives "2" for "x".
    if (value) return *value;
  }
  return {};
}

Request NewRequest(std::string_view method, std::string_view target, std::string body) {
  auto parsed = ParseTarget(target);
  // The code below reads the result unchecked, so it relies on Fatal not returning.
  if (!parsed) Fatal(fmt::format("NewRequest: invalid target \"{}\": {}", target, parsed.error().Message()));
  Request r;
  r.Method = std::string(method);
  r.RequestURI = std::string(target);
  r.Path = std::move(parsed->Path);
  r.RawPath = std::move(parsed->RawPath);
  r.RawQuery = std::move(parsed->RawQuery);
  std::string absoluteHost = HostOfAbsoluteTarget(target);
  r.Host = absoluteHost.empty() ? "example.com" : absoluteHost;
  r.RemoteAddr = "192.0.2.1:1234";
  // The length must be taken before the body is moved away on the next line.
  r.ContentLength = static_cast<int64_t>(body.size());
  r.Body = std::make_shared<StringBody>(std::move(body));
  return r;
}

}  // namespace vantrel::http
