#include "cmd/vantrel-cli/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vantrel::cli {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

namespace {
constexpr uint64_t kMaxAnswerBytes = 512ull * 1024 * 1024;
}

Result<Endpoint> ParseUrl(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  const std::string hint = "give the node's address as http://host:port";
  if (!std::string_view(url).starts_with(kScheme)) {
    return Fail("unsupported node URL \"" + url + "\": " + hint);
  }
  std::string rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string prefix = slash == std::string::npos ? "" : rest.substr(slash);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  Endpoint ep;
  ep.PathPrefix = prefix;
  ep.Port = "80";
  if (authority.starts_with('[')) {
    // An IPv6 address in brackets, then an optional ":port".
    size_t close = authority.find(']');
    if (close == std::string::npos) return Fail("node URL \"" + url + "\" has an unclosed \"[\": " + hint);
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

Result<HttpResponse> Send(const Endpoint& endpoint, const HttpRequest& request) {
  try {
    boost::asio::io_context io;
    tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    stream.connect(resolver.resolve(endpoint.Host, endpoint.Port));

    http::request<http::string_body> req{http::string_to_verb(request.Method), endpoint.PathPrefix + request.Target, 11};
    req.set(http::field::host, endpoint.Host + ":" + endpoint.Port);
    req.set(http::field::user_agent, "vantrel-cli");
    for (const auto& [name, value] : request.Headers) req.set(name, value);
    req.body() = request.Body;
    req.prepare_payload();
    http::write(stream, req);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxAnswerBytes);
    http::read(stream, buffer, parser);
    const auto& res = parser.get();

    HttpResponse out;
    out.Status = static_cast<int>(res.result_int());
    out.Reason = std::string(res.reason());
    out.ContentType = std::string(res[http::field::content_type]);
    out.Body = res.body();
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return out;
  } catch (const boost::system::system_error& err) {
    return Fail("cannot reach the node at " + endpoint.Host + ":" + endpoint.Port + ": " + err.code().message());
  }
}

}  // namespace vantrel::cli
