#pragma once

#include <bson/bson.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/utils/sync/mutex.hpp"
#include "tools/devstore/command_error.hpp"
#include "tools/devstore/store.hpp"

namespace vantrel::devstore {

// What a statement of a retryable write did, kept so that a retry answers as it did.
struct StatementOutcome {
  std::int64_t n = 0;
  std::int64_t nModified = 0;
  std::optional<OwnedValue> upsertedId;
  // A command answered with a document of its own (findAndModify): its reply.
  DocPtr reply;
};

// The retryable writes of logical sessions: for each session the highest transaction
// number it used and the statements of that write that were executed. A statement runs
// at most once per (session, txnNumber); a retry of one already executed answers as
// executed without writing again, as on a replica-set member. Safe to use concurrently.
class SessionTable {
 public:
  // One write of a session, holding the session until it is destroyed, so that two
  // commands of one session do not interleave.
  class Attempt {
   public:
    [[nodiscard]] const StatementOutcome* Executed(std::size_t statement) const;
    void Record(std::size_t statement, StatementOutcome outcome);

   private:
    friend class SessionTable;
    struct Session;
    Attempt(std::shared_ptr<Session> session, std::unique_lock<sync::Mutex> lock)
        : session_(std::move(session)), lock_(std::move(lock)) {}
    std::shared_ptr<Session> session_;
    // Holds session_->mutex for the attempt's whole life.
    std::unique_lock<sync::Mutex> lock_;
  };

  // The attempt of transaction `txnNumber` of the session whose lsid document is `lsid`
  // (its bytes). A higher number than the session's last starts afresh; the same number is
  // a retry; a lower one fails with 225 (TransactionTooOld).
  [[nodiscard]] Outcome<Attempt> Begin(const std::string& lsid, std::int64_t txnNumber) VANTREL_EXCLUDES(mutex_);

 private:
  // The session of `lsid`, created when it is new.
  [[nodiscard]] std::shared_ptr<Attempt::Session> SessionOf(const std::string& lsid,
                                                            std::chrono::steady_clock::time_point now)
      VANTREL_EXCLUDES(mutex_);
  // Forgets sessions unused for longer than a session lives on a server (30 minutes).
  void ForgetExpiredLocked(std::chrono::steady_clock::time_point now) VANTREL_REQUIRES(mutex_);

  sync::Mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Attempt::Session>> sessions_ VANTREL_GUARDED_BY(mutex_);
  std::size_t beginsSinceSweep_ VANTREL_GUARDED_BY(mutex_) = 0;
};

// The retryable write a command body asks for: nullopt when it carries no txnNumber.
// Fails for a txnNumber without lsid, and for a multi-document transaction (autocommit or
// startTransaction), which the dev store does not run.
[[nodiscard]] Outcome<std::optional<SessionTable::Attempt>> BeginRetryableWrite(SessionTable& sessions,
                                                                                const bson_t* body);

// Runs the statements 0..count-1 of a write at most once within `attempt`: `run` gets the
// indices of the statements not yet executed and returns their result indexed by position
// in that list, with `applied` filled. Records each statement that applied and returns the
// result of the whole command, the earlier executions included.
[[nodiscard]] WriteResult RunStatementsOnce(SessionTable::Attempt& attempt, std::size_t count,
                                            const std::function<WriteResult(const std::vector<std::size_t>&)>& run);

}  // namespace vantrel::devstore
