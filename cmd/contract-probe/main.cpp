// contract-probe: a sample smart contract for trying out a contract runner.
// Settings come from the environment, one line of standard input is copied into
// "output.txt", the settings are reported on standard error (secret values masked),
// and a fixed JSON object is printed on standard output. `contract-probe --version`
// prints the version instead.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

extern char** environ;

namespace {

constexpr size_t kMaxLineBytes = 65535;
constexpr std::string_view kEnvPrefix = "SC_ENV_";
constexpr std::string_view kSecretPrefix = "SC_SECRET_";
constexpr std::string_view kSecretMask = "********";
constexpr std::string_view kOutputFile = "output.txt";
constexpr std::string_view kResultLine = "{\"test\": \"bob\", \"outputToChain\": true}\n";

using Table = std::unordered_map<std::string, std::string>;

struct Settings {
  std::string Environment;
  std::string InternalId;
  std::string VantrelId;
  std::string VantrelEndpoint;
  std::string SmartContractId;
  std::string SmartContractName;
  Table scEnv;
  Table scSecrets;
};

// ---- helpers -------------------------------------------------------------------

std::string envOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The system's text for an errno value, starting in lower case ("permission denied").
std::string describeErrno(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Writes every byte; failures of the report streams are not reported.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void report(std::string_view text) { (void)writeAll(STDERR_FILENO, text); }

// ---- start-up ------------------------------------------------------------------

// Files an environment entry "PREFIXname=value" into `table`; the first occurrence of a
// name wins. An entry without "=" cannot be split into name and value and is skipped.
void fileEntry(std::string_view entry, std::string_view prefix, Table& table) {
  if (!entry.starts_with(prefix)) return;
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return;
  std::string name(entry.substr(prefix.size(), eq - prefix.size()));
  table.try_emplace(std::move(name), entry.substr(eq + 1));
}

Settings readSettings() {
  Settings s;
  s.Environment = envOrEmpty("ENVIRONMENT");
  s.InternalId = envOrEmpty("INTERNAL_ID");
  s.VantrelId = envOrEmpty("VANTREL_ID");
  s.VantrelEndpoint = envOrEmpty("VANTREL_ENDPOINT");
  s.SmartContractId = envOrEmpty("SMART_CONTRACT_ID");
  s.SmartContractName = envOrEmpty("SMART_CONTRACT_NAME");
  for (char** entry = environ; *entry != nullptr; ++entry) {
    fileEntry(*entry, kEnvPrefix, s.scEnv);
    fileEntry(*entry, kSecretPrefix, s.scSecrets);
  }
  return s;
}

// ---- main run ------------------------------------------------------------------

struct LineResult {
  std::optional<std::string> line;
  std::string error;  // set when line is empty
};

// Drops one carriage return at the end of a line.
void dropCarriageReturn(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

// The first line of standard input, at most kMaxLineBytes before its line feed.
// Reads no further than the line feed (or one byte past the limit), so the rest of
// the input stays unread.
LineResult readFirstLine() {
  std::string line;
  char buf[4096];
  for (;;) {
    size_t room = kMaxLineBytes + 1 - line.size();
    ssize_t n = ::read(STDIN_FILENO, buf, room < sizeof buf ? room : sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {std::nullopt, "read /dev/stdin: " + describeErrno(errno)};
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    size_t lf = chunk.find('\n');
    line.append(chunk.substr(0, lf));
    if (line.size() > kMaxLineBytes) break;
    if (lf != std::string_view::npos) {
      dropCarriageReturn(line);
      return {std::move(line), ""};
    }
  }
  if (line.size() > kMaxLineBytes) {
    return {std::nullopt, "token too long: the first line holds more than 65535 bytes"};
  }
  dropCarriageReturn(line);
  return {std::move(line), ""};
}

// Replaces "output.txt" with `line`; returns the failure text or nothing.
std::optional<std::string> writeOutputFile(std::string_view line) {
  const std::string name(kOutputFile);
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "open " + name + ": " + describeErrno(errno);
  if (!writeAll(fd, line)) {
    int err = errno;
    ::close(fd);
    return "write " + name + ": " + describeErrno(err);
  }
  if (::close(fd) != 0) return "close " + name + ": " + describeErrno(errno);
  return std::nullopt;
}

void reportSettings(const Settings& s) {
  std::string out;
  out.append("Environment: ").append(s.Environment).append("\n");
  out.append("InternalId: ").append(s.InternalId).append("\n");
  out.append("VantrelId: ").append(s.VantrelId).append("\n");
  out.append("VantrelEndpoint: ").append(s.VantrelEndpoint).append("\n");
  out.append("SmartContractId: ").append(s.SmartContractId).append("\n");
  out.append("SmartContractName: ").append(s.SmartContractName).append("\n");
  for (const auto& [name, value] : s.scEnv) out.append("Env - ").append(name).append(": ").append(value).append("\n");
  // Secret values are never written; every one shows as the same mask.
  for (const auto& entry : s.scSecrets)
    out.append("Sec - ").append(entry.first).append(": ").append(kSecretMask).append("\n");
  report(out);
}

}  // namespace

int main(int argc, char** argv) {
  // The runner passes no arguments; only --version is answered, anything else is ignored.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    (void)writeAll(STDOUT_FILENO, std::string("contract-probe ") + VANTREL_VERSION + "\n");
    return 0;
  }
  const Settings settings = readSettings();

  LineResult input = readFirstLine();
  if (!input.line) {
    report("error reading stdin: " + input.error + "\n");
    return 1;
  }
  if (auto failure = writeOutputFile(*input.line)) {
    report("error writing file: " + *failure + "\n");
    return 1;
  }
  reportSettings(settings);
  (void)writeAll(STDOUT_FILENO, kResultLine);
  return 0;
}
