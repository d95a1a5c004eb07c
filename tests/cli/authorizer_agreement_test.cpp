/*
 * Checks that the command-line client and the node's authorizer derive the same signature from the
 * same request. The first test feeds equal facts to the functions of both sides. The second runs
 * the client program, captures the request it sends and recomputes the header as the node would. A
 * change to the signed message on one side has to be made on the other as well, or the node's
 * expected header no longer matches the client's.
 */
#include <gtest/gtest.h>

#include "cmd/vantrel-cli/signing.hpp"
#include "pkg/services/webserver/lib/middleware/authorizer.hpp"
#include "pkg/services/webserver/request.hpp"
#include "tests/cli/one_shot_server.hpp"
#include "tests/cmd/run_program.hpp"

namespace vantrel::cli {
namespace {

// The client's header must be the one the node's authorizer expects for the same request.
TEST(AuthorizerAgreementTest, ClientHeaderIsTheExpectedHeader) {
  models::AuthKey key;
  key.KeyId = "vtk_7Qm";
  // Bytes outside ASCII show that both sides use the secret as raw bytes.
  key.Key = "s3cret-\xc3\xa9";
  key.Algorithm = "SHA256";
  const std::string bigBody(70000, 'x');
  // Covers the places where the two sides could drift apart: a lower-case method, a path with a
  // space and a letter outside ASCII, empty fields, a content type with a parameter and a
  // 70000-byte body.
  const RequestFacts cases[] = {
      {"POST", "/v1/transaction", "chain-1", "1700000000", "application/json", "{\"txn_type\":\"ping\"}"},
      {"get", "/v1/transaction-type/caf\xc3\xa9 x", "chain-1", "", "", ""},
      {"DELETE", "/transaction-type/ping", "", "t", "", ""},
      {"POST", "/v1/transaction", "c", "1", "text/plain; charset=utf-8", bigBody},
  };
  for (const auto& f : cases) {
    // Filled by position, and the order differs: the chain id comes first here but third in
    // RequestFacts. All the values are text, so a swapped pair would still compile.
    middleware::AuthData data{f.ChainId, f.Method, f.Path, f.Timestamp, f.ContentType, std::string(f.Body)};
    // The message is compared apart from the header, so a failure shows whether the text or the
    // signing step differs.
    EXPECT_EQ(HmacMessage(f), middleware::hmacMessage(data)) << f.Path;
    EXPECT_EQ(AuthorizationHeader(key.KeyId, key.Key, f), middleware::getAuthorization(key, data)) << f.Path;
  }
}

// The program sends the path percent-encoded, and the node signs what it decodes from it:
// a name with a space or a letter outside ASCII must be signed in its decoded form.
TEST(AuthorizerAgreementTest, TheProgramSignsThePathTheNodeDecodes) {
  models::AuthKey key;
  key.KeyId = "vtk_1";
  key.Key = "s3cret";
  key.Algorithm = "SHA256";
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string target;  // as the request line carries it
    std::string path;    // as the node decodes it
  };
  const Case cases[] = {
      {{"type", "get", "caf\xc3\xa9 x"},
       "GET",
       "/v1/transaction-type/caf%C3%A9%20x",
       "/v1/transaction-type/caf\xc3\xa9 x"},
      {{"type", "delete", "na\xc3\xafve name"},
       "DELETE",
       "/v1/transaction-type/na%C3%AFve%20name",
       "/v1/transaction-type/na\xc3\xafve name"},
      {{"txn", "get", "id \xc3\xa9"}, "GET", "/v1/transaction/id%20%C3%A9", "/v1/transaction/id \xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    vantrel::testing::OneShotServer server(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    vantrel::testing::ProgramOptions opts;
    opts.args = c.args;
    opts.env = {"VANTREL_URL=" + server.Url(), "VANTREL_CHAIN_ID=chain-1", "VANTREL_KEY_ID=" + key.KeyId,
                "VANTREL_KEY=" + key.Key};
    const auto run = vantrel::testing::RunProgram(VANTREL_BINARY_DIR "/cmd/vantrel-cli/vantrel-cli", opts);
    const std::string request = server.Received();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The method and encoded target must be right before the signature is worth comparing, so a
    // mismatch ends the test.
    ASSERT_EQ(request.substr(0, request.find("\r\n")), c.method + " " + c.target + " HTTP/1.1") << request;
    // Decodes the target as the node does: "caf%C3%A9%20x" turns back into the name given on the
    // command line. The header is then computed from this decoded path.
    const webserver::Request asDecoded = webserver::NewRequest(c.method, c.target);
    EXPECT_EQ(asDecoded.Path, c.path);
    const middleware::AuthData data{
        .VtId = "chain-1",
        .HttpVerb = c.method,
        .Path = asDecoded.Path,
        .TimestampStr = vantrel::testing::headerOf(request, "Timestamp"),
        .ContentType = "",
        .Content = "",
    };
    // The client picks its own timestamp, so the expected header reuses the one it sent. An empty
    // value on both sides would agree without proving that a time was signed.
    EXPECT_FALSE(data.TimestampStr.empty()) << request;
    EXPECT_EQ(vantrel::testing::headerOf(request, "Authorization"), middleware::getAuthorization(key, data)) << request;
  }
}

}  // namespace
}  // namespace vantrel::cli
