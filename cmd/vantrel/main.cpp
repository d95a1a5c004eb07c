// vantrel: the node. Serves the configured chains' API and runs one block producer per
// chain. Reads only the settings of settings.hpp (and answers --help and --version);
// installs no signal handlers.
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "cmd/vantrel/api_server.hpp"
#include "cmd/vantrel/arguments.hpp"
#include "cmd/vantrel/metrics_server.hpp"
#include "cmd/vantrel/settings.hpp"
#include "cmd/vantrel/transaction_processor.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/errors/fatal.hpp"
#include "pkg/log/hooks/console.hpp"
#include "pkg/log/logger.hpp"
#include "pkg/repos/datastore/mongodb/mongo.hpp"

namespace {

// Every local-time rendering (the log's time stamps) is UTC, whatever the machine's zone.
[[maybe_unused]] const bool utcZone = [] {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  return true;
}();

// Runs `onExit` when the scope is left, by return or by a fatal error's unwinding.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F onExit) : onExit_(std::move(onExit)) {}
  ~ScopeExit() { onExit_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F onExit_;
};

// Client connections are capped below the descriptor limit (see ServerOptions); the
// soft limit is often far below the hard one, so the room is taken first.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

void loadSettings() {
  auto settings = vantrel::node::ReadSettings([](const char* name) { return std::getenv(name); });
  if (!settings) vantrel::Fatal(vantrel::Annotate("error reading settings", settings.error()).Message());
  vantrel::node::SetNodeSettings(std::move(*settings));
}

// The start-up sequence. A fatal error raised here unwinds out of this function, so the
// shutdown step arranged below runs before main reports the error.
void runNode() {
  vantrel::log::RegisterHook(vantrel::log::hooks::NewColoredConsoleHook(vantrel::log::Level::DEBUG));
  loadSettings();
  raiseDescriptorLimit();
  // Before the store is reached: a metrics port that cannot be had ends the node at once.
  vantrel::node::startMetricsListener();

  // The error text never holds the connection string, which may carry a password.
  if (auto connected =
          vantrel::mongodb::SetupDatabase(vantrel::Context::Background(), vantrel::node::NodeSettings().MongoUri);
      !connected) {
    vantrel::Fatal(connected.error().Message());
  }
  // From here on every way out of main, a fatal error included, closes the system client first.
  ScopeExit shutdown([] { vantrel::mongodb::Close(vantrel::Context::Background()); });

  vantrel::node::startTransactionProcessor();
  vantrel::node::startAPIServer();
}

}  // namespace

int main(int argc, char** argv) {
  if (auto exitCode =
          vantrel::node::AnswerArguments(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr)) {
    return *exitCode;
  }
  vantrel::MarkMainThread();
  try {
    runNode();
  } catch (const vantrel::FatalError& err) {
    vantrel::ReportFatalAndExit(err);
  } catch (const vantrel::Error& err) {
    vantrel::ReportFatalAndExit(vantrel::FatalError(err.Message(), vantrel::CurrentStackTrace()));
  } catch (const std::exception& err) {
    vantrel::ReportFatalAndExit(
        vantrel::FatalError(std::string("unexpected failure: ") + err.what(), vantrel::CurrentStackTrace()));
  }
  return 0;
}
