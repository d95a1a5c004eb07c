#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>

// How the server reads a request's framing: the body as Beast's parser delivers it, the
// parser itself and what the Transfer-Encoding fields say. Used by the connections only.
namespace vantrel::webserver {

namespace beast = boost::beast;
namespace http = beast::http;

// A request body as the parser delivers it: the bytes parsed and not yet handed to the
// request's reader wait in `pending` (kept), or are only counted (a body being
// discarded). Past `cap` bytes in all the read stops with http::error::body_limit,
// with the bytes up to the cap delivered.
struct StreamedBody {
  struct value_type {
    std::string pending;
    size_t pendingOffset = 0;  // bytes at the front of `pending` already handed out
    uint64_t cap = 0;
    uint64_t taken = 0;  // bytes parsed in all, kept or counted
    bool keep = true;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t used = 0;
      for (auto piece : beast::buffers_range_ref(buffers)) {
        const auto room = static_cast<size_t>(body_.cap - body_.taken);
        const size_t n = std::min(piece.size(), room);
        if (body_.keep) body_.pending.append(static_cast<const char*>(piece.data()), n);
        body_.taken += n;
        used += n;
        if (n < piece.size()) {
          ec = http::error::body_limit;
          return used;
        }
      }
      ec = {};
      return used;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Beast's request parser, except that a header field too long for Beast's field
// store (a name or value of 64 KiB or more) is refused as a too-large header: the
// store throws for it, which out of an I/O thread would end the process.
class RequestParser : public http::request_parser<StreamedBody> {
 private:
  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override {
    try {
      get().insert(name, nameText, value);
      ec = {};
    } catch (const std::length_error&) {
      ec = http::error::header_limit;
    }
  }
};

// The body length the request declares: -1 when chunked, 0 without a length.
// The body length as the parser framed the request: -1 for a chunked body, else its
// Content-Length (0 when it has none). Asked of the parser, not of the first
// Transfer-Encoding field: a later field can make the body chunked too.
int64_t DeclaredLength(const RequestParser& parser);

// What a request's Transfer-Encoding fields say about its framing.
enum class TransferCodings { None, Chunked, ChunkedNotLast, Unsupported, Empty };

// Reads every Transfer-Encoding field, in order, as one list of codings. Only a list
// that ends in the single "chunked" frames the body the way this server reads it; any
// other list would have a proxy and this server disagree on where the body ends.
TransferCodings ClassifyTransferCodings(const http::fields& fields);

}  // namespace vantrel::webserver
