/*
 * Splits a node URL into its parts, carries out one HTTP exchange with that address and explains
 * certain refusals. Send connects, writes the request and reads the answer in strict sequence,
 * each asynchronous step being run to completion before the next begins, so to the caller it is
 * one blocking call. Only a failure to connect or to exchange valid HTTP becomes an error. An
 * answer with status 401 or 500 is an ordinary result, and the caller must look at its status.
 */
#include "cmd/vantrel-cli/http_client.hpp"

#include <rapidjson/document.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vantrel::cli {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

namespace {
// Replaces the parser's built-in body limit, which is far smaller; a larger answer fails while it
// is being read.
constexpr uint64_t kMaxAnswerBytes = 512ull * 1024 * 1024;
// A node that accepts the connection but never answers must not hold the client forever.
constexpr std::chrono::seconds kExchangeTimeout{60};
}  // namespace

Result<Endpoint> ParseUrl(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  const std::string hint = "give the node's address as http://host:port";
  if (!std::string_view(url).starts_with(kScheme)) {
    return Fail("unsupported node URL \"" + url + "\": " + hint);
  }
  std::string rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  // Without a slash the position is npos, and substr then takes the whole rest.
  std::string authority = rest.substr(0, slash);
  std::string prefix = slash == std::string::npos ? "" : rest.substr(slash);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  Endpoint ep;
  ep.PathPrefix = prefix;
  // Stays in force unless the address names a port.
  ep.Port = "80";
  if (authority.starts_with('[')) {
    // An IPv6 address in brackets, then an optional ":port".
    size_t close = authority.find(']');
    if (close == std::string::npos) return Fail("node URL \"" + url + "\" has an unclosed \"[\": " + hint);
    // The brackets are only URL syntax, so the host is stored without them.
    ep.Host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') ep.Port = authority.substr(close + 2);
  } else if (size_t colon = authority.find(':'); colon != std::string::npos) {
    ep.Host = authority.substr(0, colon);
    ep.Port = authority.substr(colon + 1);
  } else {
    ep.Host = authority;
  }
  if (ep.Host.empty() || ep.Port.empty()) return Fail("node URL \"" + url + "\" names no host or port: " + hint);
  return ep;
}

namespace {

// The "error" text of a JSON error answer; empty for any other body.
std::string errorMessage(const std::string& body) {
  rapidjson::Document doc;
  doc.Parse(body.c_str(), body.size());
  // FindMember needs an object, so both tests must come first; an HTML or empty body yields no
  // message.
  if (doc.HasParseError() || !doc.IsObject()) return "";
  auto it = doc.FindMember("error");
  if (it == doc.MemberEnd() || !it->value.IsString()) return "";
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

}  // namespace

std::string RefusalHint(const HttpResponse& answer) {
  if (answer.Status == 401) {
    return "the node refused the request's signature: check that the key id and secret (VANTREL_KEY_ID, "
           "VANTREL_KEY) are those of an API key of the chain named by VANTREL_CHAIN_ID (--chain), as "
           "\"vantrel-cli chain create\" or \"key create\" printed them";
  }
  // The comparison is with the node's exact wording, so a change of that text there would silently
  // lose this hint.
  if (answer.Status == 400 && errorMessage(answer.Body) == "invalid transaction type") {
    return "a transaction type must be registered on the chain before use (\"vantrel-cli type register NAME\"; "
           "\"vantrel-cli type list\" shows those registered), and its name be 1 to 128 bytes, not starting "
           "with \"-\"";
  }
  return "";
}

Result<HttpResponse> Send(const Endpoint& endpoint, const HttpRequest& request) {
  const std::string where = endpoint.Host + ":" + endpoint.Port;
  boost::asio::io_context io;
  beast::error_code ec;
  // Runs one asynchronous step to its end; the stream's timer bounds every step.
  const auto runStep = [&io] {
    // Returns once the pending operation has completed and no work is left.
    io.run();
    // A context that ran out of work stays stopped, and without the restart the next run would
    // return at once with its step not done.
    io.restart();
  };
  const auto failure = [&](const char* step) {
    // The captured ec still holds the error of the step that just failed, so this must be called
    // before another step overwrites it.
    if (ec == beast::error::timeout) {
      return Fail("the node at " + where + " did not answer within " + std::to_string(kExchangeTimeout.count()) + " s");
    }
    return Fail(std::string(step) + " the node at " + where + ": " + ec.message());
  };

  tcp::resolver resolver(io);
  // This lookup blocks and takes place before the stream exists, so the stream's timer does not
  // cover it.
  auto addresses = resolver.resolve(endpoint.Host, endpoint.Port, ec);
  if (ec) return failure("cannot find");
  beast::tcp_stream stream(io);
  // Set once, this is a single deadline for connecting, writing and reading together: if
  // connecting takes 10 s, 50 s remain. The stream's timer works only on asynchronous operations,
  // which is why a blocking client uses them.
  stream.expires_after(kExchangeTimeout);
  // The handler captures locals by reference, which holds because runStep finishes the operation
  // before they go out of scope.
  stream.async_connect(addresses, [&](beast::error_code e, const tcp::endpoint&) { ec = e; });
  runStep();
  if (ec) return failure("cannot reach");

  // 11 is Beast's notation for HTTP/1.1.
  http::request<http::string_body> req{http::string_to_verb(request.Method), endpoint.PathPrefix + request.Target, 11};
  req.set(http::field::host, where);
  req.set(http::field::user_agent, "vantrel-cli");
  // set replaces a field of the same name, so a caller's header overrides the two above.
  for (const auto& [name, value] : request.Headers) req.set(name, value);
  req.body() = request.Body;
  // Derives the Content-Length from the body, so it must follow the assignment of the body.
  req.prepare_payload();
  http::async_write(stream, req, [&](beast::error_code e, size_t) { ec = e; });
  runStep();
  if (ec) return failure("cannot send the request to");

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxAnswerBytes);
  http::async_read(stream, buffer, parser, [&](beast::error_code e, size_t) { ec = e; });
  runStep();
  if (ec) return failure("cannot read the answer of");

  const auto& res = parser.get();
  HttpResponse out;
  out.Status = static_cast<int>(res.result_int());
  out.Reason = std::string(res.reason());
  out.ContentType = std::string(res[http::field::content_type]);
  out.Body = res.body();
  // The answer is already copied, so an error from closing the connection is deliberately not
  // examined.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return out;
}

}  // namespace vantrel::cli
