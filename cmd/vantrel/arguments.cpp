/*
 * Settles the command line before the node reads any setting or opens a connection. Main passes
 * the arguments without the program name and exits with the returned code; only an empty result
 * lets it go on to start the node. Help and version texts go to `out`, refusals to `err`.
 */
#include "cmd/vantrel/arguments.hpp"

namespace vantrel::node {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;

// The defaults shown here are typed by hand, not taken from the constants in settings.hpp, so a
// changed default port, URI or chain id must be changed in both places.
constexpr const char* kHelp =
    "usage: vantrel [--help | --version]\n"
    "\n"
    "The vantrel node: serves the HMAC-signed HTTP API of the configured chains and seals\n"
    "each chain's pending transactions into signed, linked level-1 blocks every 5 seconds.\n"
    "It runs in the foreground and logs to standard output.\n"
    "\n"
    "It takes no arguments: every setting comes from the environment. An installed node\n"
    "reads them from /etc/default/vantrel, which lists them all with their defaults; the\n"
    "main ones are:\n"
    "  VANTREL_MONGO_URI   connection string of the system database\n"
    "                      (default: mongodb://localhost:27017)\n"
    "  VANTREL_CHAIN_IDS   comma-separated ids of the chains to serve\n"
    "                      (default: rnvskV6szKgv4qkRtXpTnW2X9Kpt26J3TfWUbmJ3TaKM)\n"
    "  VANTREL_PORT        API port (default: 4550)\n"
    "  VANTREL_METRICS_PORT\n"
    "                      port of the Prometheus metrics: GET /metrics on 127.0.0.1, or on\n"
    "                      VANTREL_METRICS_LISTEN (default: no metrics listener)\n"
    "\n"
    "Everything else about a chain comes from its document in vt_system.chains, which\n"
    "\"vantrel-cli chain create\" writes.\n";

}  // namespace

std::optional<int> AnswerArguments(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return std::nullopt;
  const std::string& first = args.front();
  if (args.size() == 1 && (first == "--help" || first == "-h")) {
    out << kHelp;
    return kExitOk;
  }
  if (args.size() == 1 && first == "--version") {
    out << "vantrel " << VANTREL_VERSION << "\n";
    return kExitOk;
  }
  // A help or version flag gets here only with something after it, so args[1] exists: "--help foo"
  // blames "foo", while "foo --help" blames "foo" as the first argument.
  const std::string& unknown = first == "--help" || first == "-h" || first == "--version" ? args[1] : first;
  err << "vantrel: unknown argument \"" << unknown
      << "\": the node takes its settings from the environment; see \"vantrel --help\"\n";
  return kExitUsage;
}

}  // namespace vantrel::node
