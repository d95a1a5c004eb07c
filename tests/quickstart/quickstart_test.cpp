#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>

#include "tests/cmd/run_program.hpp"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

const std::string kDev = VANTREL_SOURCE_DIR "/scripts/dev";
const std::string kCli = VANTREL_BINARY_DIR "/cmd/vantrel-cli/vantrel-cli";
const std::string kTamper = VANTREL_SOURCE_DIR "/tests/quickstart/tamper.py";
const std::string kDemoChain = "rnvskV6szKgv4qkRtXpTnW2X9Kpt26J3TfWUbmJ3TaKM";

// The exports that scripts/dev writes into demo.env, as NAME=value entries.
std::vector<std::string> readExports(const std::filesystem::path& file) {
  std::vector<std::string> env;
  std::ifstream in(file);
  std::string line;
  const std::regex exportLine("^export ([A-Z_]+)='([^']*)'$");
  for (std::smatch m; std::getline(in, line);) {
    if (std::regex_match(line, m, exportLine)) env.push_back(m[1].str() + "=" + m[2].str());
  }
  return env;
}

std::string jsonString(const std::string& json, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + key + "\":\"([^\"]*)\""))) return "";
  return m[1].str();
}

// One scripts/dev run with its own state folder and ports.
class DevRun {
 public:
  DevRun(const std::filesystem::path& state, int apiPort, int storePort, int redisPort)
      : program_(std::make_unique<BackgroundProgram>(kDev, Options(state, apiPort, storePort, redisPort))),
        state_(state) {}

  static ProgramOptions Options(const std::filesystem::path& state, int apiPort, int storePort, int redisPort) {
    ProgramOptions opts;
    opts.env = {"PATH=" + std::string(std::getenv("PATH")), "HOME=" + state.string(),
                "TZ=JST-9",  // the node's log must still show UTC
                "BUILD_DIR=" VANTREL_BINARY_DIR,
                // ctest runs inside this build: rebuilding it here would race the other tests.
                "VANTREL_DEV_PREBUILT=1", "VANTREL_DEV_DIR=" + state.string(),
                "VANTREL_PORT=" + std::to_string(apiPort), "VANTREL_DEV_STORE_PORT=" + std::to_string(storePort),
                "VANTREL_DEV_REDIS_PORT=" + std::to_string(redisPort),
                "VANTREL_METRICS_PORT=" + std::to_string(FreePort())};
    return opts;
  }
  // The programs run in process groups of their own: a run that a failed test leaves
  // behind must not leave them running.
  ~DevRun() {
    program_.reset();
    for (const char* name : {"vantrel", "devstore", "redis"}) {
      const std::string pid = FileText(state_ / (std::string(name) + ".pid"));
      if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
  }
  DevRun(const DevRun&) = delete;
  DevRun& operator=(const DevRun&) = delete;

  bool WaitUntilListening() {
    return program_->WaitFor([this] { return program_->Err().find("vantrel is listening") != std::string::npos; },
                             240s);
  }
  // Ctrl-C: the terminal's interrupt reaches the script and the node.
  int Interrupt() {
    program_->SignalGroup(SIGINT);
    program_->WaitFor([] { return false; }, 20s);
    return program_->ExitCode();
  }
  // Waits until the script has ended on its own.
  int WaitForExit() {
    program_->WaitFor([] { return false; }, 30s);
    return program_->ExitCode();
  }
  [[nodiscard]] int NodePid() const { return std::stoi(FileText(state_ / "vantrel.pid")); }
  BackgroundProgram& Program() { return *program_; }

 private:
  std::unique_ptr<BackgroundProgram> program_;
  std::filesystem::path state_;
};

// The pid that a "(pid N)" after `what` names in the script's output; 0 when absent.
int pidNamed(const std::string& output, const std::string& what) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex(what + " \\(pid (\\d+)\\)"))) return 0;
  return std::stoi(m[1].str());
}

class QuickstartTest : public ::testing::Test {
 protected:
  ProgramRun cli(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    ProgramOptions opts;
    opts.args = std::move(args);
    // Entries given here come first, so they win over the exports.
    opts.env = std::move(extraEnv);
    auto exports = readExports(state.Path() / "demo.env");
    opts.env.insert(opts.env.end(), exports.begin(), exports.end());
    opts.input = "";
    return RunProgram(kCli, opts);
  }
  ProgramRun tamper(const std::string& kind, const std::string& key) {
    ProgramOptions opts;
    opts.args = {kTamper, "mongodb://127.0.0.1:" + std::to_string(storePort), "vt_demo", kind, key};
    opts.env = {"PATH=/usr/bin:/bin"};
    opts.input = "";
    return RunProgram("/usr/bin/python3", opts);
  }

  ScratchDir state;
  int apiPort = FreePort();
  int storePort = FreePort();
  int redisPort = FreePort();
};

TEST_F(QuickstartTest, FromDevRunToVerifiedChain) {
  const auto started = std::chrono::system_clock::now();
  DevRun dev(state.Path(), apiPort, storePort, redisPort);
  ASSERT_TRUE(dev.WaitUntilListening()) << dev.Program().Err() << dev.Program().Out();
  const std::string devErr = dev.Program().Err();
  EXPECT_NE(devErr.find("creating the demo chain " + kDemoChain), std::string::npos) << devErr;
  EXPECT_NE(devErr.find("  source "), std::string::npos) << devErr;
  // The announced metrics address serves the node's metrics.
  std::smatch metricsUrl;
  ASSERT_TRUE(std::regex_search(devErr, metricsUrl, std::regex("its metrics on (http://127\\.0\\.0\\.1:\\d+/metrics)")))
      << devErr;
  ProgramOptions scrape;
  scrape.args = {"-c", "import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1]).read().decode())",
                 metricsUrl[1].str()};
  scrape.env = {"PATH=/usr/bin:/bin"};
  scrape.input = "";
  ProgramRun scraped = RunProgram("/usr/bin/python3", scrape);
  EXPECT_EQ(scraped.exitCode, 0) << scraped.err;
  EXPECT_NE(scraped.out.find("\nvantrel_build_info{version=\""), std::string::npos) << scraped.out;

  // The demo chain cannot be created twice; another chain can.
  ProgramRun again = cli({"chain", "create", "--id", kDemoChain});
  EXPECT_EQ(again.exitCode, 2);
  EXPECT_EQ(again.err, "vantrel-cli: chain \"" + kDemoChain + "\" already exists; choose another --id\n");
  ProgramRun other = cli({"chain", "create", "--name", "second"});
  ASSERT_EQ(other.exitCode, 0) << other.err;
  EXPECT_EQ(Lines(other.out).size(), 3u) << other.out;
  ProgramRun sameName = cli({"chain", "create", "--name", "second"});
  EXPECT_EQ(sameName.err, "vantrel-cli: a chain named \"second\" already exists; choose another --name\n");

  // The three calls of the quick start.
  ProgramRun reg = cli({"type", "register", "ping"});
  ASSERT_EQ(reg.exitCode, 0) << reg.err << reg.out;
  EXPECT_EQ(reg.out, "{\"success\":true}\n");
  ProgramRun sealed = cli({"txn", "submit", "--type", "ping", "--tag", "demo", "--wait", "{\"hello\": \"world\"}"});
  ASSERT_EQ(sealed.exitCode, 0) << sealed.err << sealed.out;
  EXPECT_NE(sealed.out.find("\"payload\":{\"hello\":\"world\"}"), std::string::npos) << sealed.out;
  EXPECT_NE(sealed.out.find("\"vtrn\":\"Transaction::L1::FullTransaction\""), std::string::npos) << sealed.out;
  const std::string txnId = jsonString(sealed.out, "txn_id");
  const std::string blockId = jsonString(sealed.out, "block_id");
  ASSERT_FALSE(txnId.empty());
  ASSERT_FALSE(blockId.empty());
  ProgramRun verified = cli({"verify"});
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      verified.out, m,
      std::regex("^chain " + kDemoChain + ": (\\d+) blocks and (\\d+) transactions checked, 0 faults\n$")))
      << verified.out;
  EXPECT_GE(std::stoi(m[1].str()), 1);
  EXPECT_EQ(m[2].str(), "1");
  EXPECT_EQ(
      cli({"block", "get", blockId}).out.find("{\"vtrn\":\"Block::L1::AtRest\",\"header\":{\"blockId\":\"" + blockId),
      0u);

  // A second key of the chain signs as well as the first; a payload from a file is sent
  // as its JSON value, and the transaction reads back pending until its block is stored.
  ProgramRun key = cli({"key", "create", "--nickname", "second"});
  ASSERT_EQ(key.exitCode, 0) << key.err;
  std::vector<std::string> keyEnv;
  for (const std::string& line : Lines(key.out)) {
    if (std::regex_match(line, m, std::regex("^export ([A-Z_]+)='([^']*)'$")))
      keyEnv.push_back(m[1].str() + "=" + m[2].str());
  }
  ASSERT_EQ(keyEnv.size(), 3u) << key.out;
  WriteText(state.Path() / "payload.json", "[1, 2]\n");
  ProgramRun fromFile =
      cli({"txn", "submit", "--type", "ping", "--file", (state.Path() / "payload.json").string()}, keyEnv);
  ASSERT_EQ(fromFile.exitCode, 0) << fromFile.err;
  const std::string pendingId = jsonString(fromFile.out, "transaction_id");
  ProgramRun pending = cli({"txn", "get", pendingId}, keyEnv);
  EXPECT_EQ(pending.exitCode, 0) << pending.err;
  EXPECT_TRUE(pending.out.find("\"status\":\"pending\"") != std::string::npos ||
              pending.out.find("\"payload\":\"[1 2]\"") != std::string::npos)
      << pending.out;

  // The same request signed with a wrong secret is refused by the node.
  ProgramRun forged = cli({"status"}, {"VANTREL_KEY=not-the-secret"});
  EXPECT_EQ(forged.exitCode, 1);
  EXPECT_EQ(forged.out, "Unauthorized\n");
  EXPECT_EQ(forged.err.rfind("vantrel-cli: the node answered 401 Unauthorized\nvantrel-cli: the node refused the "
                             "request's signature: check that the key id and secret (VANTREL_KEY_ID, VANTREL_KEY)",
                             0),
            0u)
      << forged.err;

  // One flipped byte in a transaction, then in a block, is named by verify.
  struct Case {
    std::string kind;
    std::string key;
    std::string fault;
  };
  const Case cases[] = {
      {"payload", txnId,
       "fault: block " + blockId + ", transaction " + txnId + ": its full proof does not match its content\n"},
      {"block-text", blockId, "fault: block " + blockId + ": block signature: the signature does not verify\n"},
      {"block-time", blockId, "fault: block " + blockId + ": block signature: the signature does not verify\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_EQ(tamper(c.kind, c.key).exitCode, 0);
    ProgramRun faulty = cli({"verify"});
    EXPECT_EQ(faulty.exitCode, 1) << faulty.out;
    EXPECT_NE(faulty.out.find(c.fault), std::string::npos) << faulty.out;
    ASSERT_EQ(tamper(c.kind, c.key).exitCode, 0);  // flipped back
  }
  EXPECT_EQ(cli({"verify"}).exitCode, 0);

  // The node logs in UTC whatever the zone it was started in.
  const std::string log = dev.Program().Out();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("(\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d) \""))) << log;
  std::tm parts{};
  strptime(m[1].str().c_str(), "%Y/%m/%d %H:%M:%S", &parts);
  const auto logged = std::chrono::system_clock::from_time_t(timegm(&parts));
  EXPECT_GE(logged, started - 2s);
  EXPECT_LE(logged, std::chrono::system_clock::now() + 2s);
  // Written to a file, the node's output carries no colour codes.
  EXPECT_EQ(log.find('\x1b'), std::string::npos);

  // A second scripts/dev on the same state folder says so and leaves the first alone.
  ProgramOptions secondRun = DevRun::Options(state.Path(), apiPort, storePort, redisPort);
  secondRun.input = "";
  ProgramRun intruder = RunProgram(kDev, secondRun);
  EXPECT_EQ(intruder.exitCode, 2);
  EXPECT_EQ(pidNamed(intruder.err, "dev: scripts/dev is already running on " + state.Path().string()),
            dev.Program().Pid())
      << intruder.err;
  EXPECT_TRUE(dev.Program().Running());
  ProgramRun stillServing = cli({"health"});
  EXPECT_EQ(stillServing.exitCode, 0) << stillServing.err;

  // Ctrl-C stops the node first, then both services (the dev store by the script's
  // TERM, not by the terminal's interrupt), and says so; nothing fails loudly.
  const int nodePid = dev.NodePid();
  EXPECT_EQ(dev.Interrupt(), 130);
  EXPECT_FALSE(dev.Program().Running());
  for (int port : {apiPort, storePort, redisPort}) EXPECT_FALSE(AcceptsConnections(port)) << port;
  const std::string stopped = dev.Program().Err();
  EXPECT_EQ(pidNamed(stopped, "dev: stopped the node"), nodePid) << stopped;
  EXPECT_NE(stopped.find("), the dev store (pid "), std::string::npos) << stopped;
  EXPECT_NE(stopped.find("), Redis (pid "), std::string::npos) << stopped;
  EXPECT_EQ(stopped.find("stack trace"), std::string::npos) << stopped;
  EXPECT_NE(FileText(state.Path() / "devstore.log").find("devstore: stopped on signal 15;"), std::string::npos);

  // A second run keeps the chain and its data.
  DevRun second(state.Path(), apiPort, storePort, redisPort);
  ASSERT_TRUE(second.WaitUntilListening()) << second.Program().Err();
  EXPECT_EQ(second.Program().Err().find("creating the demo chain"), std::string::npos);
  ProgramRun readBack = cli({"txn", "get", txnId});
  EXPECT_EQ(readBack.exitCode, 0) << readBack.err;
  EXPECT_EQ(readBack.out, sealed.out);

  // The node ends on its own: the script says so, stops the services and exits with
  // the node's status.
  ASSERT_EQ(::kill(second.NodePid(), SIGKILL), 0);
  EXPECT_EQ(second.WaitForExit(), 128 + SIGKILL);
  const std::string ended = second.Program().Err();
  EXPECT_NE(ended.find("dev: the node exited on its own with status 137"), std::string::npos) << ended;
  EXPECT_NE(ended.find("dev: stopped the dev store (pid "), std::string::npos) << ended;
  for (int port : {apiPort, storePort, redisPort}) EXPECT_FALSE(AcceptsConnections(port)) << port;
}

}  // namespace
}  // namespace vantrel::testing
