// The Authorization header: the scheme test, the key-id split and the header a client
// builds for a request.
//
// Properties: the scheme test is a prefix test; the key id is the text between the only
// space and the only colon after it (empty otherwise); a header made by getAuthorization
// for a key id without spaces or colons passes the scheme test and gives that key id back,
// and is made the same way twice; a key id with a space or colon is never extracted whole.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "pkg/services/webserver/lib/middleware/authorizer.hpp"

using vantrel::middleware::getAuthKeyIdFromHeader;
using vantrel::middleware::isValidAuthHeader;

namespace {

// The key id by its definition: "<scheme> <id>:<mac>" with exactly one space, and exactly
// one colon after it.
std::string expectedKeyId(std::string_view header) {
  if (std::count(header.begin(), header.end(), ' ') != 1) return {};
  const std::string_view second = header.substr(header.find(' ') + 1);
  if (std::count(second.begin(), second.end(), ':') != 1) return {};
  return std::string(second.substr(0, second.find(':')));
}

void checkParsing(std::string_view header) {
  FUZZ_CHECK(isValidAuthHeader(header) == (header.substr(0, 15) == "VT1-HMAC-SHA256"));
  FUZZ_CHECK(getAuthKeyIdFromHeader(header) == expectedKeyId(header));
}

void checkClientHeader(FuzzedDataProvider& in) {
  vantrel::models::AuthKey key;
  key.KeyId = in.ConsumeRandomLengthString(64);
  key.Key = in.ConsumeRandomLengthString(64);
  key.Algorithm = "SHA256";
  vantrel::middleware::AuthData data{
      .VtId = in.ConsumeRandomLengthString(64),
      .HttpVerb = in.ConsumeRandomLengthString(16),
      .Path = in.ConsumeRandomLengthString(64),
      .TimestampStr = in.ConsumeRandomLengthString(16),
      .ContentType = in.ConsumeRandomLengthString(32),
      .Content = in.ConsumeRemainingBytesAsString(),
  };
  const std::string header = vantrel::middleware::getAuthorization(key, data);
  FUZZ_CHECK(header == vantrel::middleware::getAuthorization(key, data));
  checkParsing(header);
  FUZZ_CHECK(isValidAuthHeader(header));
  if (key.KeyId.find_first_of(" :") == std::string::npos) {
    FUZZ_CHECK(getAuthKeyIdFromHeader(header) == key.KeyId);
  } else {
    FUZZ_CHECK(getAuthKeyIdFromHeader(header) != key.KeyId);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkParsing(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider in(data, size);
  checkClientHeader(in);
  return 0;
}
