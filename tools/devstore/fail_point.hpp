#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/utils/sync/mutex.hpp"
#include "tools/devstore/command_error.hpp"
#include "tools/devstore/document.hpp"

namespace vantrel::devstore {

// What the failCommand fail point does to one command it takes.
struct FailAction {
  bool closeConnection = false;
  int blockTimeMs = 0;  // blockConnection: wait this long before running the command
  std::optional<int> errorCode;
  std::optional<std::vector<std::string>> errorLabels;  // as configured; otherwise derived
  BsonPtr writeConcernError;                            // appended to the reply of the command, which still runs
};

// The failCommand fail point as a server started with enableTestCommands offers it to
// driver tests: configured by configureFailPoint with mode {times: n}, "alwaysOn" or "off"
// and data {failCommands, errorCode, errorLabels, closeConnection, blockConnection,
// blockTimeMS, writeConcernError, appName, failInternalCommands}. Safe to use concurrently.
class FailCommandPoint {
 public:
  // Runs configureFailPoint; replies {count: <activations so far>, ok: 1}. Refuses other
  // fail points, other modes and data fields it does not honour, changing nothing then.
  [[nodiscard]] Outcome<BsonPtr> Configure(const bson_t* body);
  // The action for command `name` of a client whose appName is `appName`, counting one
  // activation; nullopt when the fail point does not take it.
  [[nodiscard]] std::optional<FailAction> Activate(std::string_view name, std::string_view appName);

 private:
  enum class Mode { kOff, kAlwaysOn, kTimes };
  sync::Mutex mutex_;
  Mode mode_ VANTREL_GUARDED_BY(mutex_) = Mode::kOff;
  std::int64_t remaining_ VANTREL_GUARDED_BY(mutex_) = 0;
  std::int64_t timesEntered_ VANTREL_GUARDED_BY(mutex_) = 0;
  std::vector<std::string> commands_ VANTREL_GUARDED_BY(mutex_);
  std::optional<std::string> appName_ VANTREL_GUARDED_BY(mutex_);
  FailAction action_ VANTREL_GUARDED_BY(mutex_);
};

// The reply of a command failed by the fail point with `code`: {ok: 0, errmsg, code,
// codeName, errorLabels}.
[[nodiscard]] BsonPtr FailPointErrorReply(int code, const std::vector<std::string>& labels);
// Appends the configured writeConcernError to a reply, with the error labels.
void AppendWriteConcernError(bson_t* reply, const bson_t* writeConcernError, const std::vector<std::string>& labels);
// The labels a server adds to an error of `code`: RetryableWriteError for a retryable
// write failing with a code the drivers retry on.
[[nodiscard]] std::vector<std::string> DerivedErrorLabels(int code, bool retryableWrite);
// MongoDB's name for an error code ("NotWritablePrimary"); "Location<code>" for one it
// does not know.
[[nodiscard]] std::string CodeName(int code);

// The application name each connection gave in its handshake (client.application.name).
class ClientNames {
 public:
  void Remember(std::uint64_t connection, std::string name);
  [[nodiscard]] std::string Get(std::uint64_t connection);
  void Forget(std::uint64_t connection);

 private:
  sync::Mutex mutex_;
  std::unordered_map<std::uint64_t, std::string> names_ VANTREL_GUARDED_BY(mutex_);
};

}  // namespace vantrel::devstore
