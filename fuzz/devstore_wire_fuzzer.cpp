// The dev store's wire-message parser, fed as its server feeds it: a 16-byte header whose
// declared length is checked first, then the whole message.
//
// The first input byte chooses fix-ups that let the fuzzer past the cheap refusals: bit 0
// writes the true length into the header, bit 1 appends a correct CRC-32C when the OP_MSG
// flags ask for one. Properties: every span the parser hands out lies inside the message
// and is a document that libbson can walk; the reply built around a parsed body parses
// back to the same body bytes.
#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/check.hpp"
#include "tools/devstore/crc32c.hpp"
#include "tools/devstore/wire.hpp"

namespace dev = vantrel::devstore;

namespace {

void putInt32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t readUint32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Touches every element at every depth; ASan reports a read outside the span.
void walk(bson_iter_t* it) {
  while (bson_iter_next(it)) {
    (void)bson_iter_key(it);
    const bson_type_t type = bson_iter_type(it);
    if (type == BSON_TYPE_DOCUMENT || type == BSON_TYPE_ARRAY) {
      bson_iter_t child;
      FUZZ_CHECK(bson_iter_recurse(it, &child));
      walk(&child);
    } else if (type == BSON_TYPE_UTF8) {
      std::uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      FUZZ_CHECK(s != nullptr && std::memchr(s, 0, len + 1) != nullptr);
    }
  }
}

void checkSpan(const dev::DocSpan& span, const std::vector<std::uint8_t>& message) {
  FUZZ_CHECK(span.data >= message.data() && span.size >= 5);
  FUZZ_CHECK(span.data + span.size <= message.data() + message.size());
  FUZZ_CHECK(dev::IsValidDocument(span.data, span.size));
  dev::BsonView view = span.View();
  FUZZ_CHECK(view.ok());
  bson_iter_t it;
  FUZZ_CHECK(bson_iter_init(&it, view.get()));
  walk(&it);
}

void checkReply(const dev::Request& request) {
  dev::BsonView body = request.body.View();
  const std::string reply = dev::BuildOpMsg(7, request.header.requestId, body.get());
  const std::vector<std::uint8_t> bytes(reply.begin(), reply.end());
  auto back = dev::ParseRequest(bytes.data(), bytes.size());
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->header.responseTo == request.header.requestId && back->sequences.empty());
  FUZZ_CHECK(back->body.size == request.body.size &&
             std::memcmp(back->body.data, request.body.data, request.body.size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + dev::kHeaderBytes) return 0;
  const std::uint8_t fixups = data[0];
  std::vector<std::uint8_t> message(data + 1, data + size);
  const bool wantsChecksum = (fixups & 2) && message.size() >= 20 && readUint32(&message[12]) == dev::kOpMsg &&
                             (readUint32(&message[16]) & dev::kChecksumPresent);
  if (wantsChecksum) message.resize(message.size() + 4);
  if (fixups & 1) putInt32(message.data(), static_cast<std::uint32_t>(message.size()));
  if (wantsChecksum) {
    putInt32(&message[message.size() - 4], dev::Crc32c(message.data(), message.size() - 4));
  }

  if (!dev::ParseHeader(message.data())) return 0;
  auto request = dev::ParseRequest(message.data(), message.size());
  if (!request) {
    FUZZ_CHECK(!request.error().empty());
    return 0;
  }
  FUZZ_CHECK(request->header.messageLength == static_cast<std::int32_t>(message.size()));
  FUZZ_CHECK(request->legacy == (request->header.opCode == dev::kOpQuery));
  // A document nested too deeply is answered with an error; its bytes were not all checked.
  if (request->tooDeep) return 0;
  checkSpan(request->body, message);
  for (const auto& sequence : request->sequences) {
    for (const auto& doc : sequence.documents) checkSpan(doc, message);
  }
  checkReply(*request);
  return 0;
}
