#include <gtest/gtest.h>

#include "cmd/vantrel-cli/signing.hpp"
#include "pkg/services/webserver/lib/middleware/authorizer.hpp"

namespace vantrel::cli {
namespace {

// The client's header must be the one the node's authorizer expects for the same request.
TEST(AuthorizerAgreementTest, ClientHeaderIsTheExpectedHeader) {
  models::AuthKey key;
  key.KeyId = "vtk_7Qm";
  key.Key = "s3cret-\xc3\xa9";
  key.Algorithm = "SHA256";
  const std::string bigBody(70000, 'x');
  const RequestFacts cases[] = {
      {"POST", "/v1/transaction", "chain-1", "1700000000", "application/json", "{\"txn_type\":\"ping\"}"},
      {"get", "/v1/transaction-type/caf\xc3\xa9 x", "chain-1", "", "", ""},
      {"DELETE", "/transaction-type/ping", "", "t", "", ""},
      {"POST", "/v1/transaction", "c", "1", "text/plain; charset=utf-8", bigBody},
  };
  for (const auto& f : cases) {
    middleware::AuthData data{f.ChainId, f.Method, f.Path, f.Timestamp, f.ContentType, std::string(f.Body)};
    EXPECT_EQ(HmacMessage(f), middleware::hmacMessage(data)) << f.Path;
    EXPECT_EQ(AuthorizationHeader(key.KeyId, key.Key, f), middleware::getAuthorization(key, data)) << f.Path;
  }
}

}  // namespace
}  // namespace vantrel::cli
