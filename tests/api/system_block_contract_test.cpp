/*
 * Sends requests for the health, status, block and contract endpoints through the API's routes and
 * compares status, headers, body and log lines with exact expectations. Tests set up the chain and
 * its fake stores first, then use the fixture's Serve for a routed request or Call to run one
 * handler directly. Store failures are switched on late in a test, because they stay on for the
 * requests that follow. Logs().Take() empties the recorder, so each check covers only the lines
 * since the one before.
 */
#include <gtest/gtest.h>

#include <string>

#include "models/record_json.hpp"
#include "pkg/services/webserver/api/v1/block.hpp"
#include "pkg/services/webserver/api/v1/smart_contracts.hpp"
#include "pkg/services/webserver/api/v1/system.hpp"
#include "pkg/services/webserver/steps.hpp"
#include "tests/api/api_fixture.hpp"

namespace vantrel::apitest {
namespace {

using webserver::ResponseRecorder;

class SystemBlockContractTest : public ApiFixture {};

// The absent Content-Type matters as well as the empty body: this answer must not pass through the
// JSON writers.
TEST_F(SystemBlockContractTest, HealthIsAnEmpty200) {
  auto w = Serve("GET", "/health");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "");
  EXPECT_FALSE(w.ResultHeader().Has("Content-Type"));
}

// IndexingEnabled is set to true, yet the expected answer says false: the reported flag does not
// follow the chain's field. The "network" key is absent because nothing sets it. Both paths must
// give the same bytes.
TEST_F(SystemBlockContractTest, StatusReportsTheChain) {
  fake.chain.Url = "https://node.example/?a=1&b=<2>";
  fake.chain.HashAlgo = "BLAKE2b";
  fake.chain.Scheme = "ecdsa";
  fake.chain.Version = "2";
  fake.chain.EncryptionAlgo = "secp256k1";
  fake.chain.Level = models::Level{3};
  fake.chain.IndexingEnabled = true;
  const std::string expected =
      R"({"id":"chain-public-id","level":3,"url":"https://node.example/?a=1\u0026b=\u003c2\u003e","hashAlgo":"BLAKE2b",)"
      R"("scheme":"ecdsa","version":"2","encryptionAlgo":"secp256k1","indexingEnabled":false})"
      "\n";
  ExpectJson(Serve("GET", "/status"), 200, expected);
  ExpectJson(Serve("GET", "/v1/status"), 200, expected);
}

// Sets one optional text by hand on the built status, so only that key appears, after the fixed
// ones.
TEST_F(SystemBlockContractTest, StatusWritesTheOptionalTextsOnlyWhenSet) {
  v1::Status status = v1::statusOf(fake.chain);
  status.Network = "main";
  json::Writer writer;
  v1::WriteJson(writer, status);
  EXPECT_EQ(writer.Text(),
            R"({"id":"chain-public-id","level":1,"url":"","hashAlgo":"","scheme":"","version":"","encryptionAlgo":"",)"
            R"("indexingEnabled":false,"network":"main"})");
}

// The numeric Id is not in the answer; the client sees only header.blockId. Each transaction is a
// string that itself holds JSON, so its quotes come out escaped.
TEST_F(SystemBlockContractTest, BlockRead) {
  models::Lvl1Block block;
  block.Id = 7;
  block.Vtrn = "vtrn";
  block.Header.BlockId = "7";
  block.Header.VtId = "chain-public-id";
  block.Header.Level = models::Level{1};
  block.Proof.Proof = "sig";
  block.Transactions = std::vector<std::string>{R"({"header":{}})"};
  block.Version = "2";
  fake.blocks->byId["7"] = block;

  ExpectJson(Serve("GET", "/block/7"), 200,
             R"({"vtrn":"vtrn","header":{"blockId":"7","vtId":"chain-public-id","level":1,"prevId":"","prevProof":"",)"
             R"("timestamp":""},"proof":{"nonce":"","proof":"sig","scheme":""},"transactions":["{\"header\":{}}"],)"
             R"("version":"2"})"
             "\n");
  ExpectJson(Serve("GET", "/v1/block/007"), 404, "{\"error\":\"block not found\"}\n");
  ExpectJson(Serve("GET", "/block/abc"), 404, "{\"error\":\"block not found\"}\n");
  // The id text goes to the store as it came; the store decides what it names.
  EXPECT_EQ(fake.blocks->getCalls, (std::vector<std::string>{"7", "007", "abc"}));
  EXPECT_TRUE(Logs().Take().empty());

  // Run through Call, the handler finds no block id and answers 400 before it asks the store.
  ExpectJson(Call(v1::getBlockHandler), 400, "{\"error\":\"block id is required\"}\n");
  // Block 7 is still stored, but failGet is checked first. The client gets only the general 500
  // text, while the store's error goes to the log.
  fake.blocks->failGet = "error getting lvl1 block: timeout";
  ExpectJson(Serve("GET", "/block/7"), 500, "{\"error\":\"Internal Server Error\"}\n");
  EXPECT_EQ(Logs().Take(), std::vector<std::string>{"ERROR error getting block: error getting lvl1 block: timeout"});
}

// FakeChain leaves repos->SmartContract unset, and both read handlers must then throw PanicError
// before they send a status. Run directly, the exception reaches the test; run behind the
// Recoverer, it becomes a 500 with an empty body, unlike the JSON error object of an ordinary
// failure.
TEST_F(SystemBlockContractTest, ContractReadsFailWithoutAStore) {
  for (const auto& handler :
       {webserver::Handler(v1::getSmartContractHandler), webserver::Handler(v1::listSmartContractHandler)}) {
    webserver::Request r = WithChain(webserver::NewRequest("GET", "/contract/x"), fake);
    // Set by hand because no router runs here to take the id from the path.
    r.PathParams = {{"sc_id", "x"}};
    ResponseRecorder w;
    EXPECT_THROW(handler(w, r), webserver::PanicError);
    EXPECT_FALSE(w.StatusSent());
  }
  // Through the recoverer, as the node serves them.
  webserver::Router served;
  served.Use(webserver::Recoverer());
  // Binds the fake chain to each request before the handler runs. next is captured by value
  // because the returned closure is called long after this function has ended.
  served.Use([this](webserver::Handler next) {
    return [this, next](webserver::ResponseWriter& w, webserver::Request& r) {
      webserver::Request bound = WithChain(r, fake);
      next(w, bound);
    };
  });
  v1::ApplyRoutes(served);
  for (const char* path : {"/contract/any", "/v1/contract/any", "/contract", "/v1/contract"}) {
    webserver::Request r = webserver::NewRequest("GET", path);
    ResponseRecorder w;
    served.ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), 500) << path;
    EXPECT_EQ(w.Body(), "") << path;
  }
}

TEST_F(SystemBlockContractTest, ContractReadsWithAStore) {
  auto store = std::make_shared<FakeSmartContractRepo>();
  // Takes effect at once for later requests, because the repository object is shared and not
  // copied.
  fake.repos->SmartContract = store;
  // An empty store is listed as null, not as an empty array.
  ExpectJson(Serve("GET", "/contract"), 200, "{\"smart_contracts\":null}\n");
  ExpectJson(Serve("GET", "/contract/c1"), 404, "{\"error\":\"contract not found\"}\n");

  models::SmartContract contract;
  contract.Id = "c1";
  contract.Stage = "live";
  contract.Enabled = true;
  store->contracts.push_back(contract);
  // The expected text comes from the model's own encoder, so this test checks how the API wraps a
  // contract, not the contract's fields.
  const std::string text = models::ToJson(contract);
  ExpectJson(Serve("GET", "/v1/contract/c1"), 200, text + "\n");
  ExpectJson(Serve("GET", "/v1/contract"), 200, "{\"smart_contracts\":[" + text + "]}\n");
  ExpectJson(Call(v1::getSmartContractHandler), 400, "{\"error\":\"contract is required\"}\n");
  EXPECT_TRUE(Logs().Take().empty());

  // Both failures can be on together because each read checks only its own. The log lines must
  // follow the order of the requests.
  store->failGet = "lookup failed";
  store->failGetMany = "listing failed";
  ExpectJson(Serve("GET", "/contract/c1"), 500, "{\"error\":\"Internal Server Error\"}\n");
  ExpectJson(Serve("GET", "/contract"), 500, "{\"error\":\"Internal Server Error\"}\n");
  EXPECT_EQ(Logs().Take(), (std::vector<std::string>{"ERROR error getting contract: lookup failed",
                                                     "ERROR error getting contracts: listing failed"}));
}

// The body is deliberately invalid JSON and still gets a 200, so these routes must not depend on
// parsing it.
TEST_F(SystemBlockContractTest, ContractWritesAnswer200WithNothing) {
  const std::pair<const char*, const char*> routes[] = {
      {"POST", "/contract"},     {"POST", "/v1/contract"},  {"PUT", "/contract/a"},
      {"PUT", "/v1/contract/a"}, {"DELETE", "/contract/a"}, {"DELETE", "/v1/contract/a"},
  };
  for (const auto& [method, path] : routes) {
    auto w = Serve(method, path, "{ not json");
    EXPECT_EQ(w.Code(), 200) << method << " " << path;
    EXPECT_EQ(w.Body(), "");
    EXPECT_FALSE(w.ResultHeader().Has("Content-Type"));
  }
}

// An unknown path gives 404 with no Allow header. A known path with the wrong method gives 405 and
// lists the methods it does accept, compared in order. Health exists only without the /v1 prefix,
// so its versioned path falls in the first group.
TEST_F(SystemBlockContractTest, RouteTable) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::vector<std::string> allow;
  };
  const Case cases[] = {
      {"GET", "/v1/health", 404, {}},
      {"GET", "/nowhere", 404, {}},
      {"POST", "/health", 405, {"GET"}},
      {"POST", "/status", 405, {"GET"}},
      {"DELETE", "/v1/block/1", 405, {"GET"}},
      {"GET", "/transaction", 405, {"POST"}},
      {"PUT", "/v1/transaction/abc", 405, {"GET"}},
      {"GET", "/transaction_bulk", 405, {"POST"}},
      {"POST", "/transaction-types", 405, {"GET"}},
      {"POST", "/v1/transaction-type/x", 405, {"GET", "DELETE"}},
      {"GET", "/v1/transaction-type", 405, {"POST"}},
      {"POST", "/contract/x", 405, {"GET", "PUT", "DELETE"}},
      {"DELETE", "/v1/contract", 405, {"GET", "POST"}},
  };
  for (const auto& c : cases) {
    auto w = Serve(c.method, c.path);
    EXPECT_EQ(w.Code(), c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.ResultHeader().Values("Allow"), c.allow) << c.method << " " << c.path;
  }
  auto missing = Serve("GET", "/v1/health");
  // The router's own 404 is plain text, unlike the JSON object a handler sends when a record is
  // not found.
  EXPECT_EQ(missing.Body(), "404 page not found\n");
}

}  // namespace
}  // namespace vantrel::apitest
