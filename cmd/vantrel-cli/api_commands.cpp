#include "cmd/vantrel-cli/api_commands.hpp"

#include <rapidjson/document.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "cmd/vantrel-cli/codec.hpp"
#include "cmd/vantrel-cli/http_client.hpp"
#include "cmd/vantrel-cli/signing.hpp"

namespace vantrel::cli {

namespace {

// ---- connection and signing -------------------------------------------------------

std::vector<Flag> connectionFlags() {
  return {
      {"url", "URL", "the node's API address", "VANTREL_URL", "http://localhost:4550"},
      {"chain", "CHAIN_ID", "the chain's public id (the \"Vantrel\" header)", "VANTREL_CHAIN_ID", ""},
      {"key-id", "KEY_ID", "the API key's id", "VANTREL_KEY_ID", ""},
      {"key", "SECRET", "the API key's secret; prefer the environment, where other users cannot see it",
       "VANTREL_KEY", ""},
  };
}

std::vector<Flag> withConnection(std::vector<Flag> flags) {
  auto common = connectionFlags();
  flags.insert(flags.end(), common.begin(), common.end());
  return flags;
}

struct ApiSession {
  Endpoint endpoint;
  std::string chainId;
  std::string keyId;
  std::string secret;
};

Result<ApiSession> openSession(const Invocation& inv) {
  auto endpoint = ParseUrl(inv.Get("url"));
  if (!endpoint) return Fail(endpoint.error());
  ApiSession s{*endpoint, inv.Get("chain"), inv.Get("key-id"), inv.Get("key")};
  if (s.chainId.empty()) return Fail("no chain id: pass --chain or set VANTREL_CHAIN_ID");
  if (s.keyId.empty()) return Fail("no API key id: pass --key-id or set VANTREL_KEY_ID");
  if (s.secret.empty()) return Fail("no API key secret: set VANTREL_KEY (or pass --key)");
  return s;
}

std::string unixSecondsNow() {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

// Signs and sends one API request. `path` is the route path as the node decodes it.
Result<HttpResponse> call(const ApiSession& s, const std::string& method, const std::string& path,
                          const std::string& body = "") {
  RequestFacts facts{method, path, s.chainId, unixSecondsNow(), body.empty() ? "" : "application/json", body};
  HttpRequest req{method, PercentEncodePath(path), {}, body};
  req.Headers["Vantrel"] = facts.ChainId;
  req.Headers["Timestamp"] = facts.Timestamp;
  if (!facts.ContentType.empty()) req.Headers["Content-Type"] = facts.ContentType;
  req.Headers["Authorization"] = AuthorizationHeader(s.keyId, s.secret, facts);
  return Send(s.endpoint, req);
}

// ---- answers ----------------------------------------------------------------------

void printBody(const std::string& body) {
  std::cout << body;
  if (!body.empty() && body.back() != '\n') std::cout << '\n';
  std::cout.flush();
}

int fail(const std::string& message, int status = kExitUsage) {
  std::cerr << "vantrel-cli: " << message << "\n";
  return status;
}

// Prints the answer; a status outside 2xx is reported and fails the command.
int finish(const Result<HttpResponse>& res) {
  if (!res) return fail(res.error().Message());
  printBody(res->Body);
  if (res->Status < 200 || res->Status > 299) {
    const std::string hint = RefusalHint(*res);
    return fail("the node answered " + std::to_string(res->Status) + " " + res->Reason +
                    (hint.empty() ? "" : "\nvantrel-cli: " + hint),
                kExitFailed);
  }
  return kExitOk;
}

// One signed request built from the invocation; prints the answer.
int simpleRequest(const Invocation& inv, const std::string& method, const std::string& path,
                  const std::string& body = "") {
  auto session = openSession(inv);
  if (!session) return fail(session.error().Message());
  return finish(call(*session, method, path, body));
}

// ---- transaction submission ---------------------------------------------------------

bool isJson(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  return !doc.HasParseError();
}

Result<std::string> readPayloadText(const Invocation& inv) {
  const std::string file = inv.Get("file");
  if (!file.empty()) {
    if (!inv.Args().empty()) return Fail("give the payload either as an argument or with --file, not both");
    std::ifstream in(file, std::ios::binary);
    if (!in) return Fail("cannot read payload file \"" + file + "\": check that it exists and is readable");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  if (!inv.Args().empty() && inv.Args()[0] != "-") return inv.Args()[0];
  std::string text((std::istreambuf_iterator<char>(std::cin)), {});
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::optional<std::string> stringMember(const std::string& json, const char* key) {
  rapidjson::Document doc;
  doc.Parse(json.c_str(), json.size());
  if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
  auto it = doc.FindMember(key);
  if (it == doc.MemberEnd() || !it->value.IsString()) return std::nullopt;
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

bool isPending(const std::string& answer) { return stringMember(answer, "status") == "pending"; }

int waitForSeal(const ApiSession& s, const std::string& txnId, int timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  std::cerr << "transaction " << txnId << " submitted; waiting for its block\n";
  for (;;) {
    auto res = call(s, "GET", "/v1/transaction/" + txnId);
    if (!res) return fail(res.error().Message());
    if (res->Status != 200) return finish(res);
    if (!isPending(res->Body)) {
      printBody(res->Body);
      return kExitOk;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("transaction " + txnId + " is still pending after " + std::to_string(timeoutSeconds) +
                      " s; read it later with \"vantrel-cli txn get " + txnId + "\"",
                  kExitFailed);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

int submitTransaction(const Invocation& inv) {
  auto session = openSession(inv);
  if (!session) return fail(session.error().Message());
  const std::string type = inv.Get("type");
  if (type.empty()) return fail("no transaction type: pass --type NAME (register it with \"vantrel-cli type register\")");
  auto payload = readPayloadText(inv);
  if (!payload) return fail(payload.error().Message());
  // JSON text goes as that value; anything else (or everything with --string) as a string.
  const std::string payloadJson = !inv.Has("string") && isJson(*payload) ? *payload : CanonicalJsonString(*payload);
  const std::string body = "{\"txn_type\":" + CanonicalJsonString(type) + ",\"tag\":" +
                           CanonicalJsonString(inv.Get("tag")) + ",\"payload\":" + payloadJson + "}";
  auto res = call(*session, "POST", "/v1/transaction", body);
  if (!res || res->Status != 200 || !inv.Has("wait")) return finish(res);
  auto txnId = stringMember(res->Body, "transaction_id");
  if (!txnId) {
    printBody(res->Body);
    return fail("the node's answer holds no transaction_id", kExitFailed);
  }
  int timeout = 0;
  try {
    timeout = std::stoi(inv.Get("timeout"));
  } catch (const std::exception&) {
    return fail("--timeout must be a number of seconds");
  }
  return waitForSeal(*session, *txnId, timeout);
}

}  // namespace

std::string PercentEncodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::vector<Command> ApiCommands() {
  std::vector<Command> cmds;
  cmds.push_back({{"status"}, "", "show the chain's status", "", withConnection({}), 0, 0,
                  [](const Invocation& inv) { return simpleRequest(inv, "GET", "/v1/status"); }});
  cmds.push_back({{"health"}, "", "check that the node answers signed requests for the chain",
                  "Prints nothing and exits 0 when the node accepts the request.", withConnection({}), 0, 0,
                  [](const Invocation& inv) { return simpleRequest(inv, "GET", "/health"); }});
  cmds.push_back({{"type", "register"}, "NAME", "register a transaction type", "", withConnection({}), 1, 1,
                  [](const Invocation& inv) {
                    return simpleRequest(inv, "POST", "/v1/transaction-type",
                                         "{\"txn_type\":" + CanonicalJsonString(inv.Args()[0]) + "}");
                  }});
  cmds.push_back({{"type", "list"}, "", "list the registered transaction types", "", withConnection({}), 0, 0,
                  [](const Invocation& inv) { return simpleRequest(inv, "GET", "/v1/transaction-types"); }});
  cmds.push_back({{"type", "get"}, "NAME", "show one transaction type", "", withConnection({}), 1, 1,
                  [](const Invocation& inv) { return simpleRequest(inv, "GET", "/v1/transaction-type/" + inv.Args()[0]); }});
  cmds.push_back({{"type", "delete"}, "NAME", "delete a transaction type", "", withConnection({}), 1, 1,
                  [](const Invocation& inv) {
                    return simpleRequest(inv, "DELETE", "/v1/transaction-type/" + inv.Args()[0]);
                  }});
  cmds.push_back(
      {{"txn", "submit"},
       "[PAYLOAD | -]",
       "submit a transaction",
       "The payload is the argument, the contents of --file, or standard input (no argument or \"-\").\n"
       "Text that is valid JSON is sent as that JSON value, any other text as a JSON string.\n"
       "Prints the node's answer, or with --wait the sealed transaction.",
       withConnection({{"type", "NAME", "the registered transaction type", "", ""},
                       {"tag", "TAG", "a free-text tag of at most 1024 bytes", "", ""},
                       {"file", "PATH", "read the payload from this file", "", ""},
                       {"string", "", "send the payload as a JSON string even when it is valid JSON", "", ""},
                       {"wait", "", "wait until the transaction is sealed in a block and print it", "", ""},
                       {"timeout", "SECONDS", "how long --wait waits", "", "60"}}),
       0, 1, submitTransaction});
  cmds.push_back({{"txn", "get"}, "TXN_ID", "show a transaction (pending, or sealed in full)", "", withConnection({}), 1,
                  1, [](const Invocation& inv) { return simpleRequest(inv, "GET", "/v1/transaction/" + inv.Args()[0]); }});
  cmds.push_back({{"block", "get"}, "BLOCK_ID", "show a level-1 block", "", withConnection({}), 1, 1,
                  [](const Invocation& inv) { return simpleRequest(inv, "GET", "/v1/block/" + inv.Args()[0]); }});
  return cmds;
}

}  // namespace vantrel::cli
