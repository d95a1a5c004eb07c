/*
 * Defines the commands that talk to a node's HTTP API and carries them out. ApiCommands pairs each
 * command's name, help, flags and argument bounds with a handler. All handlers but the one for
 * submission go through simpleRequest, which opens a session from the flags, has `call` sign and
 * send one request, and lets `finish` turn the answer into output and an exit status. Submission
 * first settles whether a payload is sent as JSON or as a string, then posts one transaction and
 * may poll until it is sealed, or sends a bulk file in consecutive requests. Answers go to
 * standard output and diagnostics to standard error, so output can be piped.
 */
#include "cmd/vantrel-cli/api_commands.hpp"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <thread>

#include "cmd/vantrel-cli/codec.hpp"
#include "cmd/vantrel-cli/http_client.hpp"
#include "cmd/vantrel-cli/signing.hpp"

namespace vantrel::cli {

namespace {

// ---- connection and signing -------------------------------------------------------

std::vector<Flag> connectionFlags() {
  // The last two fields are the environment variable and the default. Only the URL has a default;
  // the others stay empty when not given, which is how openSession notices that they are missing.
  return {
      {"url", "URL", "the node's API address", "VANTREL_URL", "http://localhost:4550"},
      {"chain", "CHAIN_ID", "the chain's public id (the \"Vantrel\" header)", "VANTREL_CHAIN_ID", ""},
      {"key-id", "KEY_ID", "the API key's id", "VANTREL_KEY_ID", ""},
      {"key", "SECRET", "the API key's secret; prefer the environment, where other users cannot see it", "VANTREL_KEY",
       ""},
  };
}

// The command's own flags keep their place at the front and the connection flags follow. An empty
// list yields the connection flags alone.
std::vector<Flag> withConnection(std::vector<Flag> flags) {
  auto common = connectionFlags();
  flags.insert(flags.end(), common.begin(), common.end());
  return flags;
}

// Everything `call` needs to address and sign a request. openSession hands one out only when the
// URL has parsed and the three strings are not empty.
struct ApiSession {
  Endpoint endpoint;
  std::string chainId;
  std::string keyId;
  std::string secret;
};

// Reports the first problem it meets, the URL before the credentials, and sends nothing itself.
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
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Signs and sends one API request. `path` is the route path as the node decodes it.
Result<HttpResponse> call(const ApiSession& s, const std::string& method, const std::string& path,
                          const std::string& body = "") {
  // The headers below are filled from these same facts, because a value sent must equal the value
  // signed. The path is signed decoded but sent encoded: for a type named "a b" the signature
  // covers "/v1/transaction-type/a b" while the request line carries "/v1/transaction-type/a%20b".
  // The timestamp is taken anew on each call, so repeated polls are each signed for their own
  // time.
  RequestFacts facts{method, path, s.chainId, unixSecondsNow(), body.empty() ? "" : "application/json", body};
  HttpRequest req{method, PercentEncodePath(path), {}, body};
  req.Headers["Vantrel"] = facts.ChainId;
  req.Headers["Timestamp"] = facts.Timestamp;
  // A request without a body is signed with an empty content type and carries no such header.
  if (!facts.ContentType.empty()) req.Headers["Content-Type"] = facts.ContentType;
  req.Headers["Authorization"] = AuthorizationHeader(s.keyId, s.secret, facts);
  return Send(s.endpoint, req);
}

// ---- answers ----------------------------------------------------------------------

void printBody(const std::string& body) {
  // A newline is added only when the body lacks one, and an empty body prints nothing at all.
  std::cout << body;
  if (!body.empty() && body.back() != '\n') std::cout << '\n';
  std::cout.flush();
}

// Returns the status so that a handler can report and leave in one statement. The default,
// kExitUsage, also covers requests that brought back no answer; kExitFailed is passed where the
// node did answer but the command did not succeed.
int fail(const std::string& message, int status = kExitUsage) {
  std::cerr << "vantrel-cli: " << message << "\n";
  return status;
}

// Prints the answer; a status outside 2xx is reported and fails the command.
int finish(const Result<HttpResponse>& res) {
  if (!res) return fail(res.error().Message());
  // Printed before the status is looked at, so the body of a refusal reaches standard output too,
  // while the explanation goes to standard error.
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
  // The whole text has to be a single JSON value: 12 passes, while "12 apples" fails on what
  // follows the number, and empty text fails as well.
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  return !doc.HasParseError();
}

// The sources are tried in a fixed order: --file, then an argument other than "-", then standard
// input. Only standard input loses its trailing line ends, so that `echo hi` submits "hi"; the
// contents of a file are taken byte for byte.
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

// Text that does not parse, a value that is not an object, an absent key and a member that is not
// a string all give nullopt. The string is copied out with its length because `doc` dies on
// return.
std::optional<std::string> stringMember(const std::string& json, const char* key) {
  rapidjson::Document doc;
  doc.Parse(json.c_str(), json.size());
  if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
  auto it = doc.FindMember(key);
  if (it == doc.MemberEnd() || !it->value.IsString()) return std::nullopt;
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

// A nullopt compares unequal to "pending", so an answer without a readable status counts as no
// longer pending and ends the wait.
bool isPending(const std::string& answer) { return stringMember(answer, "status") == "pending"; }

// Polls every half second until the transaction leaves the pending state. The deadline is tested
// after a request, so even a timeout of 0 asks once, and the last request may end later than the
// deadline. The steady clock keeps the wait independent of changes to the system time.
int waitForSeal(const ApiSession& s, const std::string& txnId, int timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  // Goes to standard error, which leaves standard output to the sealed transaction.
  std::cerr << "transaction " << txnId << " submitted; waiting for its block\n";
  for (;;) {
    auto res = call(s, "GET", "/v1/transaction/" + txnId);
    if (!res) return fail(res.error().Message());
    // Any other status ends the polling at once; there is no retry.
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

// ---- bulk submission ---------------------------------------------------------------

// The node takes at most this many transactions in one bulk request.
constexpr size_t kBulkRequestEntries = 10000;

// One payload of a bulk file, as the JSON text to send, and where it stands in the file.
struct BulkPayload {
  // Must already be valid JSON, since bulkBody inserts it without quoting or escaping.
  std::string json;
  std::string where;  // "line 3", "element 3"
};

// JSON text goes as that value; anything else (or everything with --string) as a string.
std::string payloadJsonOf(const std::string& text, bool asString) {
  // {"a":1} is sent as an object and hello as "hello"; with asString, 42 becomes the string "42".
  return !asString && isJson(text) ? text : CanonicalJsonString(text);
}

// The payloads of a bulk file: the elements of the JSON array that is the whole file, or
// else (and always with --string) one per line that is not empty.
Result<std::vector<BulkPayload>> readBulkPayloads(const std::string& path, bool asStrings) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot read bulk file \"" + path + "\": check that it exists and is readable");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  std::vector<BulkPayload> payloads;
  rapidjson::Document doc;
  // Two lines that each hold an array do not parse as one document, so such a file is read line by
  // line. A file whose only line is [1,2] is an array as a whole and gives two payloads, not one.
  // With asStrings the parse is skipped altogether.
  if (!asStrings && !doc.Parse(text.c_str(), text.size()).HasParseError() && doc.IsArray()) {
    for (rapidjson::SizeType i = 0; i < doc.Size(); ++i) {
      rapidjson::StringBuffer element;
      // Each element is written out again from the parsed tree, so the file's spacing between
      // tokens is not kept.
      rapidjson::Writer<rapidjson::StringBuffer> writer(element);
      doc[i].Accept(writer);
      payloads.push_back({std::string(element.GetString(), element.GetSize()), "element " + std::to_string(i + 1)});
    }
    return payloads;
  }
  size_t lineNumber = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // A last line without a line feed still counts. `at` then ends up one past the size, which the
    // loop's `<` test handles.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    payloads.push_back({payloadJsonOf(line, asStrings), "line " + std::to_string(lineNumber)});
  }
  return payloads;
}

// Builds the request for payloads [from, to). Type and tag are the same for every entry, so they
// are escaped once in `head`; one payload 1 of type t gives
// {"transactions":[{"txn_type":"t","tag":"","payload":1}]}.
std::string bulkBody(const std::vector<BulkPayload>& payloads, size_t from, size_t to, const std::string& type,
                     const std::string& tag) {
  const std::string head =
      "{\"txn_type\":" + CanonicalJsonString(type) + ",\"tag\":" + CanonicalJsonString(tag) + ",\"payload\":";
  std::string body = "{\"transactions\":[";
  for (size_t i = from; i < to; ++i) {
    if (i > from) body += ',';
    body += head + payloads[i].json + "}";
  }
  return body + "]}";
}

// The ids under `key` of an answer, in order; empty when it has none.
std::vector<std::string> idsIn(const std::string& answer, const char* key = "transaction_ids") {
  std::vector<std::string> ids;
  rapidjson::Document doc;
  doc.Parse(answer.c_str(), answer.size());
  if (doc.HasParseError() || !doc.IsObject()) return ids;
  auto it = doc.FindMember(key);
  if (it == doc.MemberEnd() || !it->value.IsArray()) return ids;
  for (const auto& id : it->value.GetArray()) {
    // An id that is not a string is passed over, which leaves the list short; submitBulk notices
    // that by comparing counts.
    if (id.IsString()) ids.emplace_back(id.GetString(), id.GetStringLength());
  }
  return ids;
}

// The index counts from the start of the request, not of the file, so the caller has to add the
// request's offset. Negative and fractional numbers give nullopt.
std::optional<size_t> refusedIndexIn(const std::string& answer) {
  rapidjson::Document doc;
  doc.Parse(answer.c_str(), answer.size());
  if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
  auto it = doc.FindMember("index");
  if (it == doc.MemberEnd() || !it->value.IsUint64()) return std::nullopt;
  return static_cast<size_t>(it->value.GetUint64());
}

// What a failed bulk request of payloads [from, to) means for the file, for standard error.
std::string bulkFailure(const HttpResponse& res, const std::vector<BulkPayload>& payloads, size_t from, size_t to,
                        size_t stored) {
  std::string message = "the node answered " + std::to_string(res.Status) + " " + res.Reason + ": " + res.Body;
  while (!message.empty() && message.back() == '\n') message.pop_back();
  // Relies on from < to, which submitBulk's loop guarantees.
  const std::string span = payloads[from].where + " to " + payloads[to - 1].where;
  // In the second request `from` is 10000, so an index of 3 names payloads[10003]. The comparison
  // with `to` keeps an index from the answer from reaching outside this request.
  if (auto index = refusedIndexIn(res.Body); res.Status == 400 && index && from + *index < to) {
    message += "; it refused the payload of " + payloads[from + *index].where + " and stored none of " + span;
  } else if (res.Status >= 400 && res.Status < 500) {
    message += "; it stored none of " + span;
  } else if (const auto unconfirmed = idsIn(res.Body, "unconfirmed_ids"); res.Status >= 500 && !unconfirmed.empty()) {
    message += "; it stored the " + std::to_string(stored) + " transaction(s) printed for this request, and cannot " +
               "tell whether the payloads from " + payloads[from + stored].where + " on are stored: look up their " +
               "transactions with \"txn get\" before sending them again:";
    for (const auto& id : unconfirmed) message += " " + id;
  } else if (res.Status >= 500 && res.Body.find("\"transaction_ids\"") != std::string::npos) {
    // The test above searches for the key itself because an empty id list also matters: it says
    // that nothing of this request was stored, whereas idsIn returns the same empty list when the
    // key is absent.
    message += "; it stored the " + std::to_string(stored) + " transaction(s) printed for this request";
    if (from + stored < to) message += ", the payloads from " + payloads[from + stored].where + " on are not stored";
  } else {
    message +=
        "; whether any of " + span + " is stored is unknown: look their transactions up before sending them again";
  }
  // submitBulk stops at the first failure, so reaching a later request means the earlier ones
  // succeeded in full.
  if (from > 0) message += " (the payloads before " + payloads[from].where + " are stored, their ids printed)";
  return message;
}

// Sends the file's payloads in requests of at most kBulkRequestEntries and prints each
// stored transaction's id on a line of its own, in file order; stops at the first failure.
int submitBulk(const Invocation& inv, const ApiSession& session, const std::string& type) {
  // Conflicting options are refused before the file is read or anything is sent.
  if (!inv.Args().empty()) return fail("give the payloads either as --bulk FILE or as an argument, not both");
  if (!inv.Get("file").empty()) return fail("--bulk reads its own file: do not also pass --file");
  if (inv.Has("wait")) return fail("--wait is for one transaction; look bulk transactions up with \"txn get\"");
  auto payloads = readBulkPayloads(inv.Get("bulk"), inv.Has("string"));
  if (!payloads) return fail(payloads.error().Message());
  if (payloads->empty()) return fail("the bulk file \"" + inv.Get("bulk") + "\" holds no payload");
  // 25000 payloads go out as [0, 10000), [10000, 20000) and [20000, 25000), one request after
  // another.
  for (size_t from = 0; from < payloads->size(); from += kBulkRequestEntries) {
    const size_t to = std::min(payloads->size(), from + kBulkRequestEntries);
    auto res = call(session, "POST", "/v1/transaction_bulk", bulkBody(*payloads, from, to, type, inv.Get("tag")));
    if (!res) return fail(res.error().Message());
    const std::vector<std::string> ids = idsIn(res->Body);
    // Printed before the status check, because a failed request may have stored some of its
    // transactions and their ids must not be lost. Their number is what bulkFailure receives as
    // `stored`.
    for (const auto& id : ids) std::cout << id << '\n';
    std::cout.flush();
    if (res->Status != 200) return fail(bulkFailure(*res, *payloads, from, to, ids.size()), kExitFailed);
    // A 200 with too few or too many ids cannot be matched to the payloads, so it counts as a
    // failure.
    if (ids.size() != to - from) {
      return fail("the node's answer names " + std::to_string(ids.size()) + " transaction(s) for " +
                      std::to_string(to - from) + " payload(s)",
                  kExitFailed);
    }
  }
  return kExitOk;
}

int submitTransaction(const Invocation& inv) {
  auto session = openSession(inv);
  if (!session) return fail(session.error().Message());
  const std::string type = inv.Get("type");
  if (type.empty())
    return fail("no transaction type: pass --type NAME (register it with \"vantrel-cli type register\")");
  // Branches off before readPayloadText, which would otherwise wait on standard input when no
  // argument is given.
  if (!inv.Get("bulk").empty()) return submitBulk(inv, *session, type);
  auto payload = readPayloadText(inv);
  if (!payload) return fail(payload.error().Message());
  const std::string payloadJson = payloadJsonOf(*payload, inv.Has("string"));
  // The payload goes in as it stands because it is JSON by now; type and tag are plain text and
  // need escaping.
  const std::string body = "{\"txn_type\":" + CanonicalJsonString(type) +
                           ",\"tag\":" + CanonicalJsonString(inv.Get("tag")) + ",\"payload\":" + payloadJson + "}";
  auto res = call(*session, "POST", "/v1/transaction", body);
  // With --wait, a successful answer is not printed but only searched for the id, so that the
  // sealed transaction is what appears on standard output.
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

// Leaves letters, digits, "-", ".", "_", "~" and "/" alone and writes every other byte as "%" and
// two hex digits. The slash is kept so that the route's segments survive; a literal "%" becomes
// "%25".
std::string PercentEncodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    // std::isalnum is undefined for negative values, which a plain char may hold for bytes above
    // 127. The cast also keeps both indexes into kHex between 0 and 15: the UTF-8 bytes C3 A9 give
    // "%C3%A9".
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

// The two numbers in each entry are the fewest and the most positional arguments. Handlers that
// read Args()[0] without a check depend on a lower bound of 1.
std::vector<Command> ApiCommands() {
  std::vector<Command> cmds;
  cmds.push_back({{"status"}, "", "show the chain's status", "", withConnection({}), 0, 0, [](const Invocation& inv) {
                    return simpleRequest(inv, "GET", "/v1/status");
                  }});
  cmds.push_back({{"health"},
                  "",
                  "check that the node answers signed requests for the chain",
                  "Prints nothing and exits 0 when the node accepts the request.",
                  withConnection({}),
                  0,
                  0,
                  [](const Invocation& inv) { return simpleRequest(inv, "GET", "/health"); }});
  cmds.push_back({{"type", "register"},
                  "NAME",
                  "register a transaction type",
                  "",
                  withConnection({}),
                  1,
                  1,
                  [](const Invocation& inv) {
                    return simpleRequest(inv, "POST", "/v1/transaction-type",
                                         "{\"txn_type\":" + CanonicalJsonString(inv.Args()[0]) + "}");
                  }});
  cmds.push_back({{"type", "list"},
                  "",
                  "list the registered transaction types",
                  "",
                  withConnection({}),
                  0,
                  0,
                  [](const Invocation& inv) { return simpleRequest(inv, "GET", "/v1/transaction-types"); }});
  cmds.push_back(
      {{"type", "get"}, "NAME", "show one transaction type", "", withConnection({}), 1, 1, [](const Invocation& inv) {
         // The name is joined on unencoded, since `call` signs the plain path and does the
         // encoding itself.
         return simpleRequest(inv, "GET", "/v1/transaction-type/" + inv.Args()[0]);
       }});
  cmds.push_back(
      {{"type", "delete"},
       "NAME",
       "delete a transaction type",
       "",
       withConnection({}),
       1,
       1,
       [](const Invocation& inv) { return simpleRequest(inv, "DELETE", "/v1/transaction-type/" + inv.Args()[0]); }});
  // The lower bound is 0 because the payload can also come from --file, --bulk or standard input.
  // The 10000 in the help text repeats kBulkRequestEntries, so the two have to change together.
  cmds.push_back(
      {{"txn", "submit"},
       "[PAYLOAD | -]",
       "submit a transaction",
       "The payload is the argument, the contents of --file, or standard input (no argument or \"-\").\n"
       "Text that is valid JSON is sent as that JSON value, any other text as a JSON string.\n"
       "Prints the node's answer, or with --wait the sealed transaction.\n"
       "With --bulk FILE, submits every payload of FILE (the elements of a JSON array that is the\n"
       "whole file, otherwise one payload per line) with the same type and tag, in requests of at\n"
       "most 10000, and prints the id of each stored transaction on a line of its own, in order.",
       withConnection({{"type", "NAME", "the registered transaction type", "", ""},
                       {"tag", "TAG", "a free-text tag of at most 1024 bytes", "", ""},
                       {"file", "PATH", "read the payload from this file", "", ""},
                       {"bulk", "FILE", "submit every payload of FILE in bulk requests", "", ""},
                       {"string", "", "send the payload as a JSON string even when it is valid JSON", "", ""},
                       {"wait", "", "wait until the transaction is sealed in a block and print it", "", ""},
                       {"timeout", "SECONDS", "how long --wait waits", "", "60"}}),
       0,
       1,
       submitTransaction});
  cmds.push_back({{"txn", "get"},
                  "TXN_ID",
                  "show a transaction (pending, or sealed in full)",
                  "",
                  withConnection({}),
                  1,
                  1,
                  [](const Invocation& inv) { return simpleRequest(inv, "GET", "/v1/transaction/" + inv.Args()[0]); }});
  cmds.push_back(
      {{"block", "get"}, "BLOCK_ID", "show a level-1 block", "", withConnection({}), 1, 1, [](const Invocation& inv) {
         return simpleRequest(inv, "GET", "/v1/block/" + inv.Args()[0]);
       }});
  return cmds;
}

}  // namespace vantrel::cli
