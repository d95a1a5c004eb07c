/*
 * Turns what the parser and the Transfer-Encoding fields say into a body length and a framing
 * verdict, the latter by flattening the fields of that name into one list.
 */
#include "pkg/services/webserver/request_framing.hpp"

#include <string_view>
#include <vector>

namespace vantrel::webserver {

int64_t DeclaredLength(const RequestParser& parser) {
  if (parser.chunked()) return -1;
  const auto length = parser.content_length();
  // An explicit Content-Length of 0 and no length at all both give 0.
  return length ? static_cast<int64_t>(*length) : 0;
}

TransferCodings ClassifyTransferCodings(const http::fields& fields) {
  std::vector<std::string_view> codings;
  bool present = false;
  // Fields keep their order of arrival: those of one name need not be next to each other.
  for (const auto& field : fields) {
    if (field.name() != http::field::transfer_encoding) continue;
    present = true;
    std::string_view rest(field.value().data(), field.value().size());
    while (true) {
      const size_t comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      // A list may hold empty elements; they name no coding.
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!present) return TransferCodings::None;
  if (codings.empty()) return TransferCodings::Empty;
  // Catches a "chunked" before the last element: "chunked, gzip" and "chunked, chunked" both end
  // here.
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (beast::iequals(codings[i], "chunked")) return TransferCodings::ChunkedNotLast;
  }
  // Here at most the last element is "chunked": "gzip, chunked" fails on "gzip", so a lone
  // "chunked" is what gets through.
  for (std::string_view coding : codings) {
    if (!beast::iequals(coding, "chunked")) return TransferCodings::Unsupported;
  }
  return TransferCodings::Chunked;
}

}  // namespace vantrel::webserver
