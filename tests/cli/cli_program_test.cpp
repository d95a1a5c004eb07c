/*
 * Runs the built client as a separate process and checks its exit code, both output streams and
 * the raw HTTP request it sent. A test starts a server that gives one prepared answer, passes its
 * address in VANTREL_URL or --url, runs the client and then reads what the server received. Each
 * server serves one run, so the loops create a new one per case. Exit code 0 means success, 1 that
 * the node refused the request, and 2 a usage error or a node that could not be reached.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "tests/cli/one_shot_server.hpp"
#include "tests/cmd/run_program.hpp"

namespace vantrel::testing {
namespace {

// The directory macro must expand to a string literal, since it is joined to the path by standing
// next to it.
const std::string kCli = VANTREL_BINARY_DIR "/cmd/vantrel-cli/vantrel-cli";

// With no env given, the run gets no credentials from the test; the usage tests rely on this to
// see the messages about missing settings.
ProgramRun cli(std::vector<std::string> args, std::vector<std::string> env = {}, std::string input = "") {
  ProgramOptions opts;
  opts.args = std::move(args);
  opts.env = std::move(env);
  opts.input = std::move(input);
  return RunProgram(kCli, opts);
}

// Holds no address, so a test that needs a server copies the list and appends VANTREL_URL.
const std::vector<std::string> kCredentials = {"VANTREL_CHAIN_ID=chain-1", "VANTREL_KEY_ID=vtk_1",
                                               "VANTREL_KEY=s3cret"};

TEST(CliProgramTest, HelpAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    // Just the start of the output is compared, so the help text below the usage line can change
    // freely; err must match in full.
    std::string outStart;
    std::string err;
  };
  // Help needs no credentials and exits with 0. Flags without a command print the same usage text
  // to standard output, but exit with 2. Missing settings are reported one at a time, in the order
  // chain id, key id, secret. An unknown command or flag gives the same message whether or not
  // other flags come before it.
  const Case cases[] = {
      {{"--help"}, 0, "usage: vantrel-cli [flags] COMMAND [flags] [arguments]\n", ""},
      {{"--chain", "c", "--help"}, 0, "usage: vantrel-cli [flags] COMMAND [flags] [arguments]\n", ""},
      {{"--chain", "c", "txn", "get", "--help"}, 0, "usage: vantrel-cli txn get [flags] TXN_ID\n", ""},
      {{"--chain", "c"}, 2, "usage: vantrel-cli [flags] COMMAND [flags] [arguments]\n", ""},
      {{"--chain", "c", "frobnicate"},
       2,
       "",
       "vantrel-cli: unknown command \"frobnicate\"; see \"vantrel-cli --help\"\n"},
      {{"--bogus", "txn", "get", "x"},
       2,
       "",
       "vantrel-cli: unknown flag --bogus for \"txn get\"; see \"vantrel-cli txn get --help\"\n"},
      {{"--chain", "c", "--key-id=k", "status"},
       2,
       "",
       "vantrel-cli: no API key secret: set VANTREL_KEY (or pass --key)\n"},
      {{"txn", "submit", "--help"}, 0, "usage: vantrel-cli txn submit [flags] [PAYLOAD | -]\n", ""},
      {{"verify", "-h"}, 0, "usage: vantrel-cli verify [flags]\n", ""},
      {{"frobnicate"}, 2, "", "vantrel-cli: unknown command \"frobnicate\"; see \"vantrel-cli --help\"\n"},
      {{"type", "rename"}, 2, "", "vantrel-cli: unknown command \"type rename\"; see \"vantrel-cli --help\"\n"},
      {{"txn", "get", "--bogus", "x"},
       2,
       "",
       "vantrel-cli: unknown flag --bogus for \"txn get\"; see \"vantrel-cli txn get --help\"\n"},
      {{"txn", "get"},
       2,
       "",
       "vantrel-cli: \"txn get\" takes TXN_ID, got 0 argument(s); see \"vantrel-cli txn get --help\"\n"},
      {{"txn", "submit", "--type"},
       2,
       "",
       "vantrel-cli: --type needs a value (NAME); see \"vantrel-cli txn submit --help\"\n"},
      {{"status"}, 2, "", "vantrel-cli: no chain id: pass --chain or set VANTREL_CHAIN_ID\n"},
      {{"status", "--chain", "c"}, 2, "", "vantrel-cli: no API key id: pass --key-id or set VANTREL_KEY_ID\n"},
      {{"status", "--chain=c", "--key-id=k"},
       2,
       "",
       "vantrel-cli: no API key secret: set VANTREL_KEY (or pass --key)\n"},
  };
  for (const auto& c : cases) {
    ProgramRun r = cli(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.exitCode, c.exitCode);
    // An empty outStart matches any output, so the error cases do not check standard output.
    EXPECT_EQ(r.out.substr(0, c.outStart.size()), c.outStart);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CliProgramTest, SignedSubmissionCarriesTheRequestFacts) {
  OneShotServer server(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 28\r\nConnection: close\r\n\r\n"
      "{\"transaction_id\":\"abc-123\"}");
  auto env = kCredentials;
  env.push_back("VANTREL_URL=" + server.Url());
  ProgramRun r = cli({"txn", "submit", "--type", "ping", "--tag", "a<b", "{\"n\": 1}"}, env);
  std::string request = server.Received();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The prepared body has no final newline; the client adds one.
  EXPECT_EQ(r.out, "{\"transaction_id\":\"abc-123\"}\n");
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /v1/transaction HTTP/1.1");
  EXPECT_EQ(headerOf(request, "Vantrel"), "chain-1");
  EXPECT_EQ(headerOf(request, "Content-Type"), "application/json");
  EXPECT_FALSE(headerOf(request, "Timestamp").empty());
  // Searching backwards from position 0 can match just at the start, so this is a prefix test. The
  // signature after the colon changes with the timestamp.
  EXPECT_EQ(headerOf(request, "Authorization").rfind("VT1-HMAC-SHA256 vtk_1:", 0), 0u) << request;
  // The 4 skips the blank line that ends the headers. The JSON payload goes out as typed, with the
  // space after its colon, while '<' in the tag is escaped.
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4),
            "{\"txn_type\":\"ping\",\"tag\":\"a\\u003cb\",\"payload\":{\"n\": 1}}");
}

TEST(CliProgramTest, NonJsonPayloadGoesAsAString) {
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto env = kCredentials;
  env.push_back("VANTREL_URL=" + server.Url());
  // "-" takes the payload from standard input. The text is not JSON, so it is sent as a JSON
  // string, and its final newline is dropped.
  ProgramRun r = cli({"txn", "submit", "--type", "ping", "-"}, env, "hello \"world\"\n");
  std::string request = server.Received();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4),
            "{\"txn_type\":\"ping\",\"tag\":\"\",\"payload\":\"hello \\\"world\\\"\"}");
}

TEST(CliProgramTest, RefusalPrintsBodyAndStatus) {
  OneShotServer server(
      "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 38\r\nConnection: close\r\n\r\n"
      "{\"error\":\"transaction type not found\"}");
  auto env = kCredentials;
  env.push_back("VANTREL_URL=" + server.Url());
  ProgramRun r = cli({"type", "get", "caf\xc3\xa9 x"}, env);
  std::string request = server.Received();
  EXPECT_EQ(r.exitCode, 1);
  // The node's body goes to standard output even on a refusal, and the status line to standard
  // error, so scripts can still parse the answer.
  EXPECT_EQ(r.out, "{\"error\":\"transaction type not found\"}\n");
  EXPECT_EQ(r.err, "vantrel-cli: the node answered 404 Not Found\n");
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET /v1/transaction-type/caf%C3%A9%20x HTTP/1.1");
  // A request without a body carries no content type.
  EXPECT_EQ(headerOf(request, "Content-Type"), "");
}

// A file of the test's own, removed at the end of the test.
class BulkFile {
 public:
  // The process id keeps test programs that run side by side apart, and the counter separates
  // several files within one of them.
  explicit BulkFile(const std::string& text)
      : path_(std::filesystem::temp_directory_path() /
              ("vantrel-cli-bulk-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the client starts. Binary mode keeps the "\r\n" of the line tests unchanged.
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~BulkFile() { std::filesystem::remove(path_); }
  [[nodiscard]] std::string Path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// Works out the content length from the body, so a test can change its text without counting
// bytes.
std::string answer(const std::string& statusLine, const std::string& body) {
  return "HTTP/1.1 " + statusLine +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The request must contain the blank line after its headers; the body starts 4 bytes after that
// point.
std::string bodyOf(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

TEST(CliProgramTest, BulkSendsOnePayloadPerLineOrArrayElement) {
  struct Case {
    std::string name;
    std::string file;
    std::vector<std::string> extraArgs;
    std::string payloads;  // the payload members the request carries, joined
  };
  // Left open after the payload member, so each expected entry adds its payload and the closing
  // brace.
  const std::string head = R"({"txn_type":"ping","tag":"t","payload":)";
  // In "lines" the carriage return is dropped, the blank line is skipped and JSON stays as typed,
  // while other text becomes a string. In "array" the whole file is one JSON array, even across
  // lines, and its elements are written compactly, so {"n": 1} becomes {"n":1}. With --string each
  // line is sent as a string, even 5.
  const Case cases[] = {
      {"lines",
       "{\"n\": 1}\r\nhello \"x\"\n\n[1,2]\n",
       {},
       head + "{\"n\": 1}}," + head + "\"hello \\\"x\\\"\"}," + head + "[1,2]}"},
      {"array", "[{\"n\": 1}, \"hello\",\n 7]\n", {}, head + "{\"n\":1}}," + head + "\"hello\"}," + head + "7}"},
      {"strings",
       "{\"n\": 1}\n[2]\n5\n",
       {"--string"},
       head + "\"{\\\"n\\\": 1}\"}," + head + "\"[2]\"}," + head + "\"5\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server(answer("200 OK", R"({"transaction_ids":["id-1","id-2","id-3"]})"));
    auto env = kCredentials;
    env.push_back("VANTREL_URL=" + server.Url());
    BulkFile file(c.file);
    std::vector<std::string> args = {"txn", "submit", "--type", "ping", "--tag", "t", "--bulk", file.Path()};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    ProgramRun r = cli(args, env);
    const std::string request = server.Received();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "id-1\nid-2\nid-3\n");
    EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /v1/transaction_bulk HTTP/1.1");
    EXPECT_EQ(bodyOf(request), "{\"transactions\":[" + c.payloads + "]}");
  }
}

TEST(CliProgramTest, BulkFailuresSayWhatIsStored) {
  struct Case {
    std::string name;
    std::string answer;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"refused", answer("400 Bad Request", R"({"error":"invalid transaction payload","index":1})"), "",
       "vantrel-cli: the node answered 400 Bad Request: {\"error\":\"invalid transaction payload\",\"index\":1}; it "
       "refused the payload of line 3 and stored none of line 1 to line 4\n"},
      {"prefix", answer("500 Internal Server Error", R"({"error":"Internal Server Error","transaction_ids":["id-1"]})"),
       "id-1\n",
       "vantrel-cli: the node answered 500 Internal Server Error: {\"error\":\"Internal Server "
       "Error\",\"transaction_ids\":[\"id-1\"]}; it stored the 1 transaction(s) printed for this request, the payloads "
       "from line 3 on are not stored\n"},
      {"unconfirmed",
       answer("500 Internal Server Error",
              R"({"error":"Internal Server Error","transaction_ids":["id-1"],"unconfirmed_ids":["id-2","id-3"]})"),
       "id-1\n",
       "vantrel-cli: the node answered 500 Internal Server Error: {\"error\":\"Internal Server "
       "Error\",\"transaction_ids\":[\"id-1\"],\"unconfirmed_ids\":[\"id-2\",\"id-3\"]}; it stored the 1 "
       "transaction(s) printed for this request, and cannot tell whether the payloads from line 3 on are stored: look "
       "up their transactions with \"txn get\" before sending them again: id-2 id-3\n"},
      {"unauthorized", answer("401 Unauthorized", "Unauthorized"), "",
       "vantrel-cli: the node answered 401 Unauthorized: Unauthorized; it stored none of line 1 to line 4\n"},
      {"unknown", answer("500 Internal Server Error", R"({"error":"Internal Server Error"})"), "",
       "vantrel-cli: the node answered 500 Internal Server Error: {\"error\":\"Internal Server Error\"}; whether any "
       "of line 1 to line 4 is stored is unknown: look their transactions up before sending them again\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server(c.answer);
    auto env = kCredentials;
    env.push_back("VANTREL_URL=" + server.Url());
    // The blank second line makes line numbers differ from payload positions, so a message that
    // confused the two would fail.
    BulkFile file("1\n\n2\n3\n");
    ProgramRun r = cli({"txn", "submit", "--type", "ping", "--bulk", file.Path()}, env);
    (void)server.Received();
    EXPECT_EQ(r.exitCode, 1);
    // Ids already stored are still printed when the request fails, so the user can tell what not
    // to send again.
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CliProgramTest, BulkUsageErrors) {
  // Holds nothing but blank lines, which are skipped, so the file counts as empty although it
  // exists.
  BulkFile empty("\n\n");
  BulkFile one("1\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--bulk", "/nonexistent/bulk.txt"},
       "vantrel-cli: cannot read bulk file \"/nonexistent/bulk.txt\": check that it exists and is readable\n"},
      {{"--bulk", empty.Path()}, "vantrel-cli: the bulk file \"" + empty.Path() + "\" holds no payload\n"},
      {{"--bulk", one.Path(), "5"},
       "vantrel-cli: give the payloads either as --bulk FILE or as an argument, not both\n"},
      {{"--bulk", one.Path(), "--wait"},
       "vantrel-cli: --wait is for one transaction; look bulk transactions up with \"txn get\"\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"txn", "submit", "--type", "ping"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    // No server is started: the exact messages show that the run ends on its arguments or file,
    // not on a failed connection.
    ProgramRun r = cli(args, kCredentials);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, c.err);
  }
}

// Flags before the command count as if written after it, switches and valued flags alike.
TEST(CliProgramTest, FlagsBeforeTheCommand) {
  OneShotServer server(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 28\r\nConnection: close\r\n\r\n"
      "{\"transaction_id\":\"abc-123\"}");
  // All settings come from flags, with no environment given. Both "--chain=chain-2" and "--key-id
  // vtk_2" are accepted, and --string, which takes no value, must not swallow the word "txn" after
  // it. It also turns the valid JSON payload into a string.
  ProgramRun r = cli({"--url", server.Url(), "--chain=chain-2", "--key-id", "vtk_2", "--string", "txn", "submit",
                      "--key", "s3cret", "--type", "ping", "{\"n\": 1}"});
  std::string request = server.Received();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(headerOf(request, "Vantrel"), "chain-2");
  EXPECT_EQ(headerOf(request, "Authorization").rfind("VT1-HMAC-SHA256 vtk_2:", 0), 0u) << request;
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4),
            "{\"txn_type\":\"ping\",\"tag\":\"\",\"payload\":\"{\\\"n\\\": 1}\"}");
}

// The node words these refusals tersely on purpose; the client says what to check.
TEST(CliProgramTest, RefusalsTheUserCanMendCarryAHint) {
  struct Case {
    std::string answer;
    std::vector<std::string> args;
    std::string err;
  };
  // The first two answers get a hint after the status line. The third has the same status as the
  // second but another error text and gets none, so the hint depends on the body as well as the
  // status. The prepared lengths of 37 and 40 include the newline at the end of the body.
  const Case cases[] = {
      {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\nConnection: close\r\n\r\nUnauthorized",
       {"status"},
       "vantrel-cli: the node answered 401 Unauthorized\n"
       "vantrel-cli: the node refused the request's signature: check that the key id and secret (VANTREL_KEY_ID, "
       "VANTREL_KEY) are those of an API key of the chain named by VANTREL_CHAIN_ID (--chain), as \"vantrel-cli "
       "chain create\" or \"key create\" printed them\n"},
      {"HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 37\r\nConnection: "
       "close\r\n\r\n{\"error\":\"invalid transaction type\"}\n",
       {"txn", "submit", "--type", "pong", "1"},
       "vantrel-cli: the node answered 400 Bad Request\n"
       "vantrel-cli: a transaction type must be registered on the chain before use (\"vantrel-cli type register "
       "NAME\"; \"vantrel-cli type list\" shows those registered), and its name be 1 to 128 bytes, not starting "
       "with \"-\"\n"},
      {"HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 40\r\nConnection: "
       "close\r\n\r\n{\"error\":\"invalid transaction payload\"}\n",
       {"txn", "submit", "--type", "pong", "1"},
       "vantrel-cli: the node answered 400 Bad Request\n"},
  };
  for (const auto& c : cases) {
    OneShotServer server(c.answer);
    auto env = kCredentials;
    env.push_back("VANTREL_URL=" + server.Url());
    ProgramRun r = cli(c.args, env);
    (void)server.Received();
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CliProgramTest, UnreachableNode) {
  auto env = kCredentials;
  // Relies on nothing listening on port 1 of the local machine, so the connection is refused at
  // once.
  env.push_back("VANTREL_URL=http://127.0.0.1:1");
  ProgramRun r = cli({"health"}, env);
  // Exits with 2, not 1, because the node gave no answer at all.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "vantrel-cli: cannot reach the node at 127.0.0.1:1: Connection refused\n");
}

}  // namespace
}  // namespace vantrel::testing
