#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tools/devstore/document.hpp"

namespace vantrel::devstore {

inline constexpr std::int32_t kOpReply = 1;
inline constexpr std::int32_t kOpQuery = 2004;
inline constexpr std::int32_t kOpMsg = 2013;
inline constexpr std::int32_t kMaxMessageBytes = 48'000'000;
inline constexpr std::int32_t kHeaderBytes = 16;
// The deepest nesting of documents and arrays the store takes.
inline constexpr int kMaxNestingLevels = 180;

inline constexpr std::uint32_t kChecksumPresent = 1u << 0;
inline constexpr std::uint32_t kMoreToCome = 1u << 1;
inline constexpr std::uint32_t kExhaustAllowed = 1u << 16;

struct MessageHeader {
  std::int32_t messageLength = 0;
  std::int32_t requestId = 0;
  std::int32_t responseTo = 0;
  std::int32_t opCode = 0;
};

// Reads the 16-byte header; fails when the declared length is below 16 or above
// 48,000,000 bytes (the connection is then closed).
[[nodiscard]] std::expected<MessageHeader, std::string> ParseHeader(const std::uint8_t* bytes);

// A kind-1 section: a named sequence of documents that belongs to the command.
struct DocumentSequence {
  std::string identifier;
  std::vector<DocSpan> documents;
};

// A command received over OP_MSG or OP_QUERY. The spans point into the message buffer.
struct Request {
  MessageHeader header;
  std::uint32_t flags = 0;     // OP_MSG flagBits
  bool legacy = false;         // came as OP_QUERY: reply with OP_REPLY
  std::string legacyDatabase;  // OP_QUERY: database of "<db>.$cmd"
  bool legacyCommand = true;   // OP_QUERY addressed to "<db>.$cmd"
  DocSpan body;
  std::vector<DocumentSequence> sequences;
  // A document of the message nests deeper than the store takes: the message is sound as a
  // message and is answered with an error, but its documents are not all checked.
  bool tooDeep = false;
};

// Parses a whole message (header included). Every document is validated (structure,
// sizes, nesting depth); a malformed message fails with a text for the log. A message that
// is sound but for a document nested too deeply parses, marked tooDeep.
[[nodiscard]] std::expected<Request, std::string> ParseRequest(const std::uint8_t* bytes, std::size_t size);

// The reply messages: OP_MSG with flagBits 0 and one kind-0 section, or OP_REPLY with one
// document.
[[nodiscard]] std::string BuildOpMsg(std::int32_t requestId, std::int32_t responseTo, const bson_t* body);
[[nodiscard]] std::string BuildOpReply(std::int32_t requestId, std::int32_t responseTo, const bson_t* body,
                                       std::int32_t responseFlags = 0);

// Checks a document's structure and its nesting depth (at most 180 levels, so that walking
// it can never exhaust the stack). A document of plain shapes is judged in one quick pass;
// any other goes through IsValidDocumentThoroughly, and the answer is the same either way.
[[nodiscard]] bool IsValidDocument(const std::uint8_t* data, std::size_t size);
// The same check through libbson's validation (which refuses keys that are not valid
// UTF-8, and takes any bytes in strings) after a walk that bounds the nesting depth.
[[nodiscard]] bool IsValidDocumentThoroughly(const std::uint8_t* data, std::size_t size);

}  // namespace vantrel::devstore
