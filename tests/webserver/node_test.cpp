// The API server inside the real node: a dev store and Redis started here, a chain
// provisioned with vantrel-cli, the vantrel binary on a free port, real sockets.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <regex>
#include <thread>

#include "pkg/services/webserver/lib/middleware/authorizer.hpp"
#include "tests/support/devstore_process.hpp"
#include "tests/support/process.hpp"
#include "tests/support/python.hpp"
#include "tests/support/redis_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vantrel::webserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// 100 MiB, 100 * 1024 * 1024. The body test sends exactly this many bytes and then one more, so
// the value has to equal the limit that the node itself enforces.
constexpr int64_t kLimit = 104857600;
const std::string kNode = VANTREL_BINARY_DIR "/cmd/vantrel/vantrel";
const std::string kCli = VANTREL_BINARY_DIR "/cmd/vantrel-cli/vantrel-cli";

struct Credentials {
  std::string chainId, keyId, key;
};

// Creates a chain with its first API key; the credentials come back as shell exports.
Credentials ProvisionChain(const std::string& mongoUri, int redisPort) {
  auto run = testing::RunCommand({kCli, "chain", "create", "--mongo-uri", mongoUri, "--redis-host", "127.0.0.1",
                                  "--redis-port", std::to_string(redisPort)});
  if (run.exitCode != 0) throw std::runtime_error("vantrel-cli chain create failed: " + run.output);
  std::map<std::string, std::string> exports;
  // The whole line has to match, so other output of the command is skipped. For example, export
  // VANTREL_KEY_ID='k1' stores "k1" under VANTREL_KEY_ID. A value may be empty but can't hold a
  // single quote.
  std::regex line("^export ([A-Z_]+)='([^']*)'$");
  std::istringstream in(run.output);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_match(text, m, line)) exports[m[1]] = m[2];
  }
  // A name that was not in the output yields an empty string here, because operator[] inserts one.
  return {exports["VANTREL_CHAIN_ID"], exports["VANTREL_KEY_ID"], exports["VANTREL_KEY"]};
}

// One node process on `port`, its output in a log file.
class NodeProcess {
 public:
  // The node is started without arguments, so its settings travel through the environment and have
  // to be in place before Start. setenv changes the test process itself, and a later NodeProcess
  // overwrites the values of an earlier one.
  NodeProcess(const std::string& mongoUri, const std::string& chainId, int port) {
    ::setenv("VANTREL_MONGO_URI", mongoUri.c_str(), 1);
    ::setenv("VANTREL_CHAIN_IDS", chainId.c_str(), 1);
    ::setenv("VANTREL_PORT", std::to_string(port).c_str(), 1);
    process_.Start({kNode}, Log());
  }
  std::string Log() const { return logDir_.Path() + "/node.log"; }
  std::string Output() const { return testing::ReadFile(Log()); }
  // Polls every 20 ms for up to 30 s. A process that has ended stops the wait early, so a node
  // that fails at start-up is reported at once.
  bool WaitUntilListening(int port) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      if (testing::AcceptsConnections(port)) return true;
      if (!process_.Running()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Waits for the process to end by itself; returns its wait status, or -1 on time-out.
  int WaitForExit(std::chrono::seconds timeout) {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
      // This is the raw wait status, which the caller takes apart with WIFEXITED and WEXITSTATUS.
      if (!process_.Running()) return process_.ExitStatus();
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  // Declared before process_, so it is destroyed after it: the directory with the log outlives the
  // object that runs the node.
  testing::TempDir logDir_{"vantrel-node"};
  testing::ChildProcess process_;
};

// One client connection. Requests made through the same object share a socket, which is how the
// tests see whether the node kept the connection open.
class Connection {
 public:
  explicit Connection(int port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  }
  http::response<http::string_body> Roundtrip(const std::string& request) {
    asio::write(socket_, asio::buffer(request));
    http::response_parser<http::string_body> parser;
    // Bytes read past the end of this answer stay in buffer_ for the next call, so the buffer
    // belongs to the connection and not to the call.
    http::read(socket_, buffer_, parser);
    return parser.release();
  }

 private:
  // The socket is built on this context, so the context has to be declared first and destroyed
  // last.
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// The tests of this suite share one store, one Redis, one chain and one node through static
// members, since starting them is slow. A test must therefore leave the node running for the next.
class NodeTest : public ::testing::Test {
 protected:
  // The order matters: the chain is created in the running store and Redis, and the node is given
  // the id of that chain. If the node does not listen, its log goes into the exception.
  static void SetUpTestSuite() {
    store = new testing::DevstoreProcess();
    redis = new testing::RedisProcess();
    creds = new Credentials(ProvisionChain(store->Uri(), redis->Port()));
    port = testing::FreePort();
    node = new NodeProcess(store->Uri(), creds->chainId, port);
    if (!node->WaitUntilListening(port)) throw std::runtime_error("the node did not start: " + node->Output());
  }
  static void TearDownTestSuite() {
    // Reverse order of the set-up, so the node goes before the stores it uses. Deleting a null
    // pointer does nothing, so a set-up that stopped halfway can be torn down too.
    delete node;
    delete creds;
    delete redis;
    delete store;
  }

  // Builds a complete signed request. The chain id, method, target, timestamp, content type and
  // body that are signed have to be the ones sent, so a change to a header below needs the same
  // change in the signed data.
  static std::string Signed(const std::string& method, const std::string& target, const std::string& body = "") {
    models::AuthKey key;
    key.KeyId = creds->keyId;
    key.Key = creds->key;
    key.Algorithm = "SHA256";
    middleware::AuthData data{.VtId = creds->chainId,
                              .HttpVerb = method,
                              .Path = target,
                              .TimestampStr = "now",
                              .ContentType = "application/json",
                              .Content = body};
    return fmt::format(
               "{} {} HTTP/1.1\r\nHost: node\r\nVantrel: {}\r\nTimestamp: now\r\nContent-Type: application/json\r\n"
               "Authorization: {}\r\nContent-Length: {}\r\n\r\n",
               method, target, creds->chainId, middleware::getAuthorization(key, data), body.size()) +
           body;
  }

  static inline testing::DevstoreProcess* store = nullptr;
  static inline testing::RedisProcess* redis = nullptr;
  static inline Credentials* creds = nullptr;
  static inline NodeProcess* node = nullptr;
  static inline int port = 0;
};

TEST_F(NodeTest, HundredMebibyteBodyReachesTheEndpointAndOneByteMoreIs401) {
  {
    Connection c(port);
    // The endpoint reads the whole body: it is no JSON, and the decoder says so.
    auto atLimit = c.Roundtrip(Signed("POST", "/transaction_bulk", std::string(kLimit, 'b')));
    EXPECT_EQ(atLimit.result_int(), 400);
    EXPECT_EQ(atLimit.body(), "{\"error\":\"invalid request json\"}\n");
    EXPECT_EQ(c.Roundtrip(Signed("GET", "/health")).result_int(), 200);  // still kept alive
  }
  // A fresh connection, so the result does not depend on what the first part left behind.
  Connection c(port);
  auto past = c.Roundtrip(Signed("POST", "/transaction_bulk", std::string(kLimit + 1, 'b')));
  EXPECT_EQ(past.result_int(), 401);
  EXPECT_EQ(past.body(), "Unauthorized");
  EXPECT_EQ(past[http::field::content_type], "text/plain; charset=utf-8");
  // The answer can reach the client before the node has written its log lines, so the log is read
  // a little later.
  std::this_thread::sleep_for(50ms);
  std::string out = node->Output();
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} getRequestBody: VT1-HMAC-SHA256 )" + creds->keyId + ":")))
      << out.substr(0, 4000);
  EXPECT_NE(out.find("\"POST http://node/transaction_bulk HTTP/1.1\" from 127.0.0.1:"), std::string::npos);
  // 12B is the size of the answer's body: "Unauthorized" has 12 characters.
  EXPECT_NE(out.find(" - 401 12B in "), std::string::npos);
}

TEST_F(NodeTest, AFailingHandlerIsAnswered500AndTheNextRequestIsServed) {
  Connection c(port);
  auto failed = c.Roundtrip(Signed("GET", "/contract"));
  EXPECT_EQ(failed.result_int(), 500);
  EXPECT_EQ(failed.body(), "");
  // Sent on the same connection, so it also shows that the failed handler did not cost the client
  // its connection.
  auto next = c.Roundtrip(Signed("GET", "/v1/status"));
  EXPECT_EQ(next.result_int(), 200);
  EXPECT_NE(next.body().find("\"id\":\"" + creds->chainId + "\""), std::string::npos) << next.body();
  EXPECT_NE(node->Output().find("panic: "), std::string::npos);
}

TEST_F(NodeTest, ATakenPortEndsASecondNodeWithStatus0AfterTheErrorLine) {
  // The suite's node already listens on this port, so the second one, given the same settings,
  // can't bind it.
  NodeProcess second(store->Uri(), creds->chainId, port);
  int status = second.WaitForExit(60s);
  // Checked first, because -1 means a time-out and is no wait status that the macros below could
  // take apart.
  ASSERT_NE(status, -1) << second.Output();
  ASSERT_TRUE(WIFEXITED(status)) << second.Output();
  // The exit status is 0 even though listening failed, so only the output tells this end from a
  // normal one.
  EXPECT_EQ(WEXITSTATUS(status), 0) << second.Output();
  std::string out = second.Output();
  // Both lines are searched as one text, so nothing may be printed between them. {0} puts the same
  // port into both.
  std::string expected =
      fmt::format("Starting webserver on :{0}\nError: listen tcp :{0}: bind: address already in use\n", port);
  EXPECT_NE(out.find(expected), std::string::npos) << out;
}

}  // namespace
}  // namespace vantrel::webserver
