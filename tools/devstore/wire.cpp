#include "tools/devstore/wire.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstring>

#include "pkg/utils/parallel/parallel.hpp"
#include "tools/devstore/crc32c.hpp"

namespace vantrel::devstore {
namespace {

constexpr int kMaxNesting = kMaxNestingLevels;
// A document inside a message may be a little over 16 MiB: commands wrap user documents.
constexpr std::size_t kMaxWireDocument = 16 * 1024 * 1024 + 16 * 1024;

std::int32_t ReadInt32(const std::uint8_t* p) {
  std::uint32_t v =
      std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
  return static_cast<std::int32_t>(v);
}

void PutInt32(std::string& out, std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// What a walk of nested documents with an explicit depth bound finds first: nothing wrong,
// a document or array below kMaxNesting levels, or broken framing.
enum class Nesting { Within, TooDeep, Broken };

Nesting NestingOf(const bson_iter_t& container, int depth) {
  if (depth > kMaxNesting) return Nesting::TooDeep;
  bson_iter_t child;
  if (!bson_iter_recurse(&container, &child)) return Nesting::Broken;
  while (bson_iter_next(&child)) {
    const bson_type_t type = bson_iter_type(&child);
    if (type == BSON_TYPE_DOCUMENT || type == BSON_TYPE_ARRAY) {
      if (const Nesting below = NestingOf(child, depth + 1); below != Nesting::Within) return below;
    }
    if (type == BSON_TYPE_CODEWSCOPE) return Nesting::Broken;  // never stored by the clients we serve
  }
  return child.err_off == 0 ? Nesting::Within : Nesting::Broken;
}

// The walk over a whole document, before libbson's recursive checks.
Nesting DocumentNesting(const bson_t* doc) {
  bson_iter_t root;
  if (!bson_iter_init(&root, doc)) return Nesting::Broken;
  while (bson_iter_next(&root)) {
    const bson_type_t type = bson_iter_type(&root);
    if (type == BSON_TYPE_DOCUMENT || type == BSON_TYPE_ARRAY) {
      if (const Nesting below = NestingOf(root, 2); below != Nesting::Within) return below;
    }
  }
  return root.err_off == 0 ? Nesting::Within : Nesting::Broken;
}

// Whether a document that failed the check is well framed as far as it was walked and
// holds a document or an array below kMaxNesting levels: too deep to take, not malformed.
bool IsTooDeep(const DocSpan& span) {
  bson_t doc;
  return bson_init_static(&doc, span.data, span.size) && DocumentNesting(&doc) == Nesting::TooDeep;
}

// One pass over a document made only of what nearly every document holds: ASCII keys,
// strings, the fixed-size types, binary data and nested documents, at most kMaxNesting
// levels deep. True means the thorough check would accept it too; false only that the
// thorough check must decide (it refuses what is broken, and judges the rest: other
// types, and keys that are not ASCII, which it checks for valid UTF-8).
bool IsPlainlySound(const std::uint8_t* data, std::size_t size, int depth) {
  if (depth > kMaxNesting || size < 5 || static_cast<std::size_t>(ReadInt32(data)) != size || data[size - 1] != 0) {
    return false;
  }
  const std::size_t end = size - 1;  // the terminating zero
  std::size_t pos = 4;
  while (pos < end) {
    const std::uint8_t type = data[pos++];
    const std::size_t keyRoom = end - pos;
    bool nonAscii = false;
    const std::size_t keyLength = KeyLength(data + pos, keyRoom, &nonAscii);
    if (keyLength == keyRoom || nonAscii) return false;
    pos += keyLength + 1;
    const std::size_t left = end - pos;
    const std::uint8_t* value = data + pos;
    std::size_t valueLength = 0;
    switch (type) {
      case BSON_TYPE_DOUBLE:
      case BSON_TYPE_DATE_TIME:
      case BSON_TYPE_TIMESTAMP:
      case BSON_TYPE_INT64:
        valueLength = 8;
        break;
      case BSON_TYPE_INT32:
        valueLength = 4;
        break;
      case BSON_TYPE_OID:
        valueLength = 12;
        break;
      case BSON_TYPE_DECIMAL128:
        valueLength = 16;
        break;
      case BSON_TYPE_NULL:
      case BSON_TYPE_MINKEY:
      case BSON_TYPE_MAXKEY:
        valueLength = 0;
        break;
      case BSON_TYPE_BOOL:
        if (left < 1 || value[0] > 1) return false;
        valueLength = 1;
        break;
      case BSON_TYPE_UTF8: {
        if (left < 4) return false;
        const std::int32_t length = ReadInt32(value);
        // Any bytes are taken: MongoDB stores the text the client sends.
        if (length < 1 || static_cast<std::size_t>(length) > left - 4 || value[4 + length - 1] != 0) return false;
        valueLength = 4 + static_cast<std::size_t>(length);
        break;
      }
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        if (left < 5) return false;
        const std::int32_t length = ReadInt32(value);
        if (length < 5 || static_cast<std::size_t>(length) > left ||
            !IsPlainlySound(value, static_cast<std::size_t>(length), depth + 1)) {
          return false;
        }
        valueLength = static_cast<std::size_t>(length);
        break;
      }
      case BSON_TYPE_BINARY: {
        if (left < 5) return false;
        const std::int32_t length = ReadInt32(value);
        // Subtype 2 nests a second length, which the thorough check verifies.
        if (length < 0 || static_cast<std::size_t>(length) > left - 5 || value[4] == BSON_SUBTYPE_BINARY_DEPRECATED) {
          return false;
        }
        valueLength = 5 + static_cast<std::size_t>(length);
        break;
      }
      default:
        return false;
    }
    if (valueLength > left) return false;
    pos += valueLength;
  }
  return pos == end;
}

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  [[nodiscard]] std::size_t Remaining() const { return size_ - pos_; }
  [[nodiscard]] std::size_t Position() const { return pos_; }
  bool Int32(std::int32_t* out) {
    if (Remaining() < 4) return false;
    *out = ReadInt32(data_ + pos_);
    pos_ += 4;
    return true;
  }
  bool Byte(std::uint8_t* out) {
    if (Remaining() < 1) return false;
    *out = data_[pos_++];
    return true;
  }
  bool CString(std::string* out) {
    const void* end = std::memchr(data_ + pos_, 0, Remaining());
    if (!end) return false;
    const auto len = static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - (data_ + pos_));
    out->assign(reinterpret_cast<const char*>(data_ + pos_), len);
    pos_ += len + 1;
    return true;
  }
  // The next document, by its length field, without checking what it holds.
  bool Delimit(DocSpan* out) {
    if (Remaining() < 5) return false;
    const std::int32_t len = ReadInt32(data_ + pos_);
    if (len < 5 || static_cast<std::size_t>(len) > Remaining() || static_cast<std::size_t>(len) > kMaxWireDocument) {
      return false;
    }
    *out = {data_ + pos_, static_cast<std::size_t>(len)};
    pos_ += static_cast<std::size_t>(len);
    return true;
  }
  // The next document, checked. One nested too deeply is taken as delimited, and marks
  // the request so that it is answered with an error instead of being run.
  bool Document(DocSpan* out, Request& request) {
    if (!Delimit(out)) return false;
    if (IsValidDocument(out->data, out->size)) return true;
    if (!IsTooDeep(*out)) return false;
    request.tooDeep = true;
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// The documents a thread checks at a time: a longer sequence is checked on several.
constexpr std::size_t kDocumentsPerCheckBatch = 512;
constexpr std::size_t kMaxCheckThreads = 8;

// Whether every document of a sequence is sound; one nested too deeply marks the request as
// Reader::Document does.
bool AllValid(const std::vector<DocSpan>& documents, Request& request) {
  std::atomic<bool> valid{true};
  const std::size_t threads = std::min(kMaxCheckThreads, parallel::HardwareThreads());
  parallel::ForBatches(documents.size(), threads, kDocumentsPerCheckBatch, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && valid.load(std::memory_order_relaxed); ++i) {
      if (!IsValidDocument(documents[i].data, documents[i].size)) valid = false;
    }
  });
  if (valid) return true;
  for (const DocSpan& doc : documents) {
    if (IsValidDocument(doc.data, doc.size)) continue;
    if (!IsTooDeep(doc)) return false;
    request.tooDeep = true;
  }
  return true;
}

std::expected<void, std::string> ParseOpMsg(Request& request, const std::uint8_t* bytes, std::size_t size) {
  Reader r(bytes + kHeaderBytes, size - kHeaderBytes);
  std::int32_t flags = 0;
  if (!r.Int32(&flags)) return std::unexpected("OP_MSG without flagBits");
  request.flags = static_cast<std::uint32_t>(flags);
  // Bits 2..15 are required bits this server does not know.
  if (request.flags & 0xFFFCu)
    return std::unexpected(fmt::format("OP_MSG with unknown required flag bits {:#x}", flags));
  std::size_t end = size - kHeaderBytes;
  if (request.flags & kChecksumPresent) {
    if (size < kHeaderBytes + 4 + 4) return std::unexpected("OP_MSG too short for its checksum");
    const auto expected = static_cast<std::uint32_t>(ReadInt32(bytes + size - 4));
    if (Crc32c(bytes, size - 4) != expected) return std::unexpected("OP_MSG checksum mismatch");
    end -= 4;
  }
  bool haveBody = false;
  while (r.Position() < end) {
    std::uint8_t kind = 0;
    if (!r.Byte(&kind)) return std::unexpected("OP_MSG section cut short");
    if (kind == 0) {
      if (haveBody) return std::unexpected("OP_MSG with two kind-0 sections");
      if (!r.Document(&request.body, request)) return std::unexpected("OP_MSG body is not a valid BSON document");
      haveBody = true;
    } else if (kind == 1) {
      const std::size_t start = r.Position();
      std::int32_t sectionSize = 0;
      if (!r.Int32(&sectionSize) || sectionSize < 5 || static_cast<std::size_t>(sectionSize) > end - start) {
        return std::unexpected("OP_MSG document sequence with a bad size");
      }
      const std::size_t sectionEnd = start + static_cast<std::size_t>(sectionSize);
      DocumentSequence sequence;
      if (!r.CString(&sequence.identifier) || r.Position() > sectionEnd) {
        return std::unexpected("OP_MSG document sequence without an identifier");
      }
      // The documents are delimited first and then checked, a long sequence on several
      // threads; any one that fails refuses the message.
      while (r.Position() < sectionEnd) {
        DocSpan doc;
        if (!r.Delimit(&doc) || r.Position() > sectionEnd) {
          return std::unexpected(fmt::format("OP_MSG sequence '{}' holds an invalid document", sequence.identifier));
        }
        sequence.documents.push_back(doc);
      }
      if (!AllValid(sequence.documents, request)) {
        return std::unexpected(fmt::format("OP_MSG sequence '{}' holds an invalid document", sequence.identifier));
      }
      request.sequences.push_back(std::move(sequence));
    } else {
      return std::unexpected(fmt::format("OP_MSG section of unknown kind {}", kind));
    }
    if (r.Position() > end) return std::unexpected("OP_MSG section runs past the message");
  }
  if (!haveBody) return std::unexpected("OP_MSG without a body section");
  return {};
}

std::expected<void, std::string> ParseOpQuery(Request& request, const std::uint8_t* bytes, std::size_t size) {
  Reader r(bytes + kHeaderBytes, size - kHeaderBytes);
  std::int32_t flags = 0, skip = 0, toReturn = 0;
  std::string fullName;
  if (!r.Int32(&flags) || !r.CString(&fullName) || !r.Int32(&skip) || !r.Int32(&toReturn)) {
    return std::unexpected("OP_QUERY header cut short");
  }
  if (!r.Document(&request.body, request)) return std::unexpected("OP_QUERY query is not a valid BSON document");
  if (r.Remaining() > 0) {
    DocSpan fields;
    if (!r.Document(&fields, request) || r.Remaining() > 0) return std::unexpected("OP_QUERY with trailing bytes");
  }
  request.legacy = true;
  constexpr std::string_view kCmd = ".$cmd";
  request.legacyCommand = fullName.size() > kCmd.size() && fullName.ends_with(kCmd);
  request.legacyDatabase = request.legacyCommand ? fullName.substr(0, fullName.size() - kCmd.size()) : fullName;
  return {};
}

std::string BuildMessage(std::int32_t requestId, std::int32_t responseTo, std::int32_t opCode, std::string_view prefix,
                         const bson_t* body) {
  std::string out;
  const auto length = static_cast<std::int32_t>(kHeaderBytes + prefix.size() + body->len);
  out.reserve(static_cast<std::size_t>(length));
  PutInt32(out, length);
  PutInt32(out, requestId);
  PutInt32(out, responseTo);
  PutInt32(out, opCode);
  out.append(prefix);
  out.append(reinterpret_cast<const char*>(bson_get_data(body)), body->len);
  return out;
}

}  // namespace

bool IsValidDocumentThoroughly(const std::uint8_t* data, std::size_t size) {
  bson_t doc;
  if (!bson_init_static(&doc, data, size)) return false;
  // Check depth first: libbson's validation recurses once per nesting level.
  if (DocumentNesting(&doc) != Nesting::Within) return false;
  // Keys must be valid UTF-8; string values are not checked: MongoDB stores what the
  // client sends.
  return bson_validate(&doc, BSON_VALIDATE_NONE, nullptr);
}

bool IsValidDocument(const std::uint8_t* data, std::size_t size) {
  return IsPlainlySound(data, size, 1) || IsValidDocumentThoroughly(data, size);
}

std::expected<MessageHeader, std::string> ParseHeader(const std::uint8_t* bytes) {
  MessageHeader h{ReadInt32(bytes), ReadInt32(bytes + 4), ReadInt32(bytes + 8), ReadInt32(bytes + 12)};
  if (h.messageLength < kHeaderBytes || h.messageLength > kMaxMessageBytes) {
    return std::unexpected(fmt::format("message length {} is outside 16..{}", h.messageLength, kMaxMessageBytes));
  }
  return h;
}

std::expected<Request, std::string> ParseRequest(const std::uint8_t* bytes, std::size_t size) {
  auto header = ParseHeader(bytes);
  if (!header) return std::unexpected(header.error());
  if (static_cast<std::size_t>(header->messageLength) != size) return std::unexpected("message length mismatch");
  Request request;
  request.header = *header;
  std::expected<void, std::string> parsed;
  switch (header->opCode) {
    case kOpMsg:
      parsed = ParseOpMsg(request, bytes, size);
      break;
    case kOpQuery:
      parsed = ParseOpQuery(request, bytes, size);
      break;
    default:
      return std::unexpected(fmt::format("unsupported opCode {}", header->opCode));
  }
  if (!parsed) return std::unexpected(parsed.error());
  return request;
}

std::string BuildOpMsg(std::int32_t requestId, std::int32_t responseTo, const bson_t* body) {
  std::string prefix;
  PutInt32(prefix, 0);     // flagBits
  prefix.push_back('\0');  // kind 0
  return BuildMessage(requestId, responseTo, kOpMsg, prefix, body);
}

std::string BuildOpReply(std::int32_t requestId, std::int32_t responseTo, const bson_t* body,
                         std::int32_t responseFlags) {
  std::string prefix;
  PutInt32(prefix, responseFlags);
  PutInt32(prefix, 0);  // cursorID, low half
  PutInt32(prefix, 0);  // cursorID, high half
  PutInt32(prefix, 0);  // startingFrom
  PutInt32(prefix, 1);  // numberReturned
  return BuildMessage(requestId, responseTo, kOpReply, prefix, body);
}

}  // namespace vantrel::devstore
