// devstore: a development stand-in for a MongoDB server.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "tools/devstore/server.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: devstore --port P --dbpath DIR [--bind_ip ADDR] [--socket PATH] [--journalCommitInterval N]\n"
    "                [--replSet NAME] [--setParameter enableTestCommands=1]\n"
    "\n"
    "devstore is a development stand-in for a MongoDB server: it speaks the MongoDB wire\n"
    "protocol for the commands that the node and common drivers send, so that development,\n"
    "tests and demos run without a MongoDB installation. It is not a database for real data:\n"
    "production uses a real MongoDB deployment (a replica set or a sharded cluster) through\n"
    "the same mongodb:// connection string.\n"
    "\n"
    "Options (spelled as the MongoDB server spells them; the older spellings --bind and\n"
    "--journal-commit-ms are still taken):\n"
    "  --port P                   TCP port to listen on (default 27017)\n"
    "  --bind_ip ADDR             address to listen on (default 127.0.0.1; there is no access control)\n"
    "  --socket PATH              also listen on a Unix socket (mode 0600; clients on this machine skip TCP:\n"
    "                             mongodb://%2Fpath%2Fto%2Fdevstore.sock); PATH must end in .sock\n"
    "  --dbpath DIR               directory for the journal and the snapshot (required)\n"
    "  --journalCommitInterval N  flush the journal to disk at least every N ms, 1..500 (default 100)\n"
    "  --replSet NAME             present this server as the primary of the one-member replica set NAME:\n"
    "                             connect with mongodb://HOST:PORT/?replicaSet=NAME; writes with a\n"
    "                             txnNumber (retryable writes) run at most once per session\n"
    "  --setParameter enableTestCommands=1\n"
    "                             offer the commands for driver tests: configureFailPoint with the\n"
    "                             failCommand fail point, and devstoreReadPreferences (how many commands\n"
    "                             came with each $readPreference mode)\n"
    "  --version                  show the server version this dev store answers as\n"
    "  --help                     show this text\n";

constexpr const char* kVersion =
    "db version v5.0.0\n"
    "devstore: a development stand-in for a MongoDB server; it answers as server 5.0.0 (wire version 13)\n";

// The settings as ParseOptions leaves them. An empty socket or replSet means the option was not
// given, and main tests for just that; ParseOptions refuses empty values, so the two cases cannot
// be confused. An empty dbpath does not get past ParseOptions.
struct Options {
  int port = 27017;
  std::string bind = "127.0.0.1";
  std::string socket;
  std::string dbpath;
  int journalCommitMs = 100;
  std::string replSet;
  bool enableTestCommands = false;
};

// Ends the process with status 2, while main returns 1 when the store or a listener cannot be
// opened, so a script can tell a bad command line from a failed start. Being noreturn, it lets the
// parsers below go on after the call as if the value were good.
[[noreturn]] void UsageError(const std::string& message) {
  std::fprintf(stderr, "devstore: %s\n\n%s", message.c_str(), kUsage);
  std::exit(2);
}

// Takes a whole decimal number within [min, max], both ends included, and exits through UsageError
// on anything else.
int ParseNumber(std::string_view flag, std::string_view text, int min, int max) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so the end pointer has to be
  // checked as well: "80a" yields 80 with `end` on the 'a' and is refused. An empty text or a
  // number too large for int sets `ec`, and "70000" for --port parses but exceeds 65535.
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    UsageError(std::string(flag) + " needs a number from " + std::to_string(min) + " to " + std::to_string(max) +
               ", not '" + std::string(text) + "'");
  }
  return value;
}

// The MongoDB server's --bind_ip takes a comma-separated list, while a single address is kept
// here, so a list is refused at once with a clear message rather than failing later in Listen.
std::string BindAddress(std::string_view flag, std::string_view value) {
  if (value.find(',') != std::string_view::npos) {
    UsageError(std::string(flag) + " takes one address here, not the list '" + std::string(value) + "'");
  }
  return std::string(value);
}

std::string ReplicaSetName(std::string_view value) {
  // The server's --replSet also takes "NAME/seed,seed", which names other members.
  if (value.find('/') != std::string_view::npos || value.find(',') != std::string_view::npos) {
    UsageError("--replSet takes the set's name only: the dev store is a one-member set, not '" + std::string(value) +
               "'");
  }
  return std::string(value);
}

// Splits "enableTestCommands=1" at its '='. With no '=' the whole value is the name and the
// setting stays empty, which then fails the check for 1 or 0.
void SetParameter(Options& options, std::string_view value) {
  const auto eq = value.find('=');
  const std::string_view name = value.substr(0, eq);
  const std::string_view setting = eq == std::string_view::npos ? std::string_view() : value.substr(eq + 1);
  if (name != "enableTestCommands") {
    UsageError("--setParameter takes only enableTestCommands=1 here, not '" + std::string(value) + "'");
  }
  if (setting == "1" || setting == "true")
    options.enableTestCommands = true;
  else if (setting == "0" || setting == "false")
    options.enableTestCommands = false;
  else
    UsageError("--setParameter enableTestCommands needs 1 or 0 (true or false), not '" + std::string(setting) + "'");
}

// Reads the arguments from left to right, so a repeated option keeps its last value, and --help or
// --version takes effect only if nothing before it was refused. Checks that concern the finished
// set of options come after the loop.
Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (arg == "--version") {
      std::fputs(kVersion, stdout);
      std::exit(0);
    }
    std::string_view flag = arg;
    std::string_view value;
    // Both "--port=27018" and "--port 27018" are taken. Only the first '=' splits, so
    // "--setParameter=enableTestCommands=1" gives the flag "--setParameter" and the value
    // "enableTestCommands=1", which SetParameter splits again.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      flag = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      value = argv[i + 1];
      // The next argument is skipped only for an option that takes a value. A new option has to be
      // added to this list as well as to the chain below; otherwise its value would be read as an
      // option on the next turn.
      if (flag == "--port" || flag == "--bind" || flag == "--bind_ip" || flag == "--socket" || flag == "--dbpath" ||
          flag == "--journal-commit-ms" || flag == "--journalCommitInterval" || flag == "--replSet" ||
          flag == "--setParameter") {
        ++i;
      }
    }
    if (flag == "--port")
      options.port = ParseNumber(flag, value, 1, 65535);
    else if (flag == "--bind" || flag == "--bind_ip")
      options.bind = BindAddress(flag, value);
    else if (flag == "--socket")
      options.socket = std::string(value);
    else if (flag == "--dbpath")
      options.dbpath = std::string(value);
    else if (flag == "--journal-commit-ms" || flag == "--journalCommitInterval") {
      options.journalCommitMs = ParseNumber(flag, value, 1, 500);
    } else if (flag == "--replSet")
      options.replSet = ReplicaSetName(value);
    else if (flag == "--setParameter")
      SetParameter(options, value);
    else
      UsageError("unknown option '" + std::string(arg) + "'");
    // Catches "--socket=", an empty quoted argument and an option left last without its value.
    // Numbers and --setParameter have already been refused by their own parsers in that case.
    if (value.empty()) UsageError(std::string(flag) + " needs a value");
  }
  if (options.dbpath.empty()) UsageError("--dbpath is required");
  // MongoDB clients tell a socket path from a host name by this ending.
  if (!options.socket.empty() && !options.socket.ends_with(".sock"))
    UsageError("--socket needs a path ending in .sock");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantrel::devstore;
  const Options options = ParseOptions(argc, argv);
  // Write commands arrive as messages of up to 48 MB. Kept on the heap rather than
  // mapped afresh for each one, their pages are not faulted in again and again. (This
  // tunes the C library's allocator; jemalloc, where linked, keeps freed blocks itself.)
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);

  // Signals are taken by one thread with sigwait; every other thread blocks them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // A new thread inherits its creator's signal mask, so this must run before Store::Open and
  // anything else that may start threads. Otherwise SIGINT or SIGTERM could reach a thread that
  // does not block it and kill the process without the orderly stop below. A signal that arrives
  // during startup stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto store = Store::Open({options.dbpath, options.journalCommitMs});
  if (!store) {
    std::fprintf(stderr, "devstore: cannot open --dbpath %s: %s\n", options.dbpath.c_str(),
                 store.error().message.c_str());
    return 1;
  }
  // The runner is built on the store and the cursors, and the server on the runner and the
  // cursors. Locals are destroyed in reverse order, so an early return below takes the server down
  // before the objects it was given.
  CursorTable cursors;
  ServerFeatures features;
  // The features have to be complete before they are moved into the runner. The member address is
  // built from the same bind address and port as the line printed below, so the two agree.
  if (!options.replSet.empty()) features.replicaSet.emplace(options.replSet, MemberAddress(options.bind, options.port));
  features.testCommands = options.enableTestCommands;
  CommandRunner runner(**store, cursors, std::move(features));
  Server server(runner, cursors);
  if (auto listening = server.Listen(options.bind, options.port); !listening) {
    std::fprintf(stderr, "devstore: %s\n", listening.error().c_str());
    return 1;
  }
  if (!options.socket.empty()) {
    if (auto listening = server.ListenUnix(options.socket); !listening) {
      std::fprintf(stderr, "devstore: %s\n", listening.error().c_str());
      return 1;
    }
  }
  const std::string where = options.socket.empty() ? server.Address() : server.Address() + " and " + options.socket;
  std::printf("devstore: listening on %s (dbpath %s); a development stand-in for a MongoDB server\n", where.c_str(),
              options.dbpath.c_str());
  if (!options.replSet.empty()) {
    std::printf("devstore: primary of the one-member replica set %s as %s\n", options.replSet.c_str(),
                MemberAddress(options.bind, options.port).c_str());
  }
  // Stdout is fully buffered when it is a pipe or a file, so without this flush a script waiting
  // for the "listening" line might not see it.
  std::fflush(stdout);

  // Captures main's locals by reference although it is detached; that holds because main never
  // returns from here on. The server is stopped first and the store shut down after it, before the
  // message that says the journal is flushed.
  std::thread([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.Stop();
    (*store)->Shutdown();
    std::printf("devstore: stopped on signal %d; journal flushed\n", signal);
    std::fflush(stdout);
    // Ends the process without running destructors or exit handlers while other threads may still
    // be running. It does not flush stdio either, hence the fflush just before.
    std::_Exit(0);
  }).detach();

  // Runs on the main thread. Returning from main afterwards would destroy the store and the server
  // while the signal thread may still be shutting them down.
  server.Serve();
  // Serve returns only when stopping; the signal thread ends the process.
  while (true) pause();
}
