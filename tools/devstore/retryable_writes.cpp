/*
 * Makes retried writes run each statement at most once, by remembering per session what the latest
 * write did. BeginRetryableWrite checks the command's fields and asks the table for an Attempt,
 * which keeps the session locked while RunStatementsOnce runs what is still pending and records
 * it. The table's mutex guards only the map of sessions and is released before a session's own
 * mutex is awaited, so a slow write holds up its own session and not the others.
 */
#include "tools/devstore/retryable_writes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tools/devstore/values.hpp"

namespace vantrel::devstore {

// The state of one session, kept for its highest transaction number only. Starting at -1 makes a
// first number of 0 count as new.
struct SessionTable::Attempt::Session {
  sync::Mutex mutex;
  std::int64_t txnNumber VANTREL_GUARDED_BY(mutex) = -1;
  std::map<std::size_t, StatementOutcome> executed VANTREL_GUARDED_BY(mutex);
  std::chrono::steady_clock::time_point lastUse VANTREL_GUARDED_BY(mutex);
};

namespace {

constexpr auto kSessionLifetime = std::chrono::minutes(30);
// The sweep visits every session, so it runs on one begin in 4096 and not on each.
constexpr std::size_t kBeginsPerSweep = 4096;

}  // namespace

// The attempt holds session_->mutex in lock_ from Begin to its destruction, which the
// analysis cannot follow.
const StatementOutcome* SessionTable::Attempt::Executed(std::size_t statement) const VANTREL_NO_THREAD_SAFETY_ANALYSIS {
  // The pointer leads into the session's map, so use it only while the attempt lives.
  auto found = session_->executed.find(statement);
  return found == session_->executed.end() ? nullptr : &found->second;
}

// Under lock_, as Executed.
void SessionTable::Attempt::Record(std::size_t statement, StatementOutcome outcome) VANTREL_NO_THREAD_SAFETY_ANALYSIS {
  session_->executed[statement] = std::move(outcome);
}

std::shared_ptr<SessionTable::Attempt::Session> SessionTable::SessionOf(const std::string& lsid,
                                                                        std::chrono::steady_clock::time_point now) {
  sync::MutexLock lock(mutex_);
  // Sweeping comes before the lookup, so it cannot erase the entry that slot refers to.
  if (++beginsSinceSweep_ >= kBeginsPerSweep) ForgetExpiredLocked(now);
  auto& slot = sessions_[lsid];
  if (!slot) slot = std::make_shared<Attempt::Session>();
  return slot;
}

// Returns with the session's lock held by the Attempt (or released on failure), which
// the analysis cannot follow.
Outcome<SessionTable::Attempt> SessionTable::Begin(const std::string& lsid,
                                                   std::int64_t txnNumber) VANTREL_NO_THREAD_SAFETY_ANALYSIS {
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<Attempt::Session> session = SessionOf(lsid, now);
  // Waits here while another attempt holds the same session. A retry that arrives during the first
  // execution therefore sees its recorded outcomes.
  std::unique_lock sessionLock(session->mutex);
  session->lastUse = now;
  if (txnNumber < session->txnNumber) {
    return std::unexpected(CommandError{
        225, "TransactionTooOld",
        fmt::format(
            "Retryable write with txnNumber {} is prohibited on session because a newer retryable write with txnNumber "
            "{} has already started on this session.",
            txnNumber, session->txnNumber)});
  }
  if (txnNumber > session->txnNumber) {
    session->txnNumber = txnNumber;
    // Outcomes belong to one transaction number. If they were kept, statement 0 of the new write
    // would look executed already and be skipped.
    session->executed.clear();
  }
  return Attempt(std::move(session), std::move(sessionLock));
}

void SessionTable::ForgetExpiredLocked(std::chrono::steady_clock::time_point now) {
  beginsSinceSweep_ = 0;
  // Runs under the table's mutex, so it only tries each session's lock; waiting for one would
  // stall every Begin.
  std::erase_if(sessions_, [&](const auto& entry) {
    // A session some attempt holds is in use: kept.
    if (!entry.second->mutex.try_lock()) return false;
    const bool expired = now - entry.second->lastUse > kSessionLifetime;
    entry.second->mutex.unlock();
    return expired;
  });
}

Outcome<std::optional<SessionTable::Attempt>> BeginRetryableWrite(SessionTable& sessions, const bson_t* body) {
  if (FindField(body, "autocommit") || FindField(body, "startTransaction")) {
    return std::unexpected(CommandError{
        20, "IllegalOperation",
        "devstore does not run multi-document transactions; send each write on its own (retryable writes are "
        "supported)"});
  }
  const auto txn = FindField(body, "txnNumber");
  // A write without a number is valid but not retryable, so this is a success holding no attempt.
  if (!txn) return std::optional<SessionTable::Attempt>();
  const auto number = AsInteger(*txn);
  // The BSON type must be int64 itself; an int32 is refused even when its value would fit.
  if (!number || bson_iter_type(&*txn) != BSON_TYPE_INT64) {
    return std::unexpected(
        codes::TypeMismatch(fmt::format("BSON field 'txnNumber' is the wrong type '{}', expected "
                                        "type 'long'",
                                        TypeName(bson_iter_type(&*txn)))));
  }
  const auto lsid = FindField(body, "lsid");
  if (!lsid || bson_iter_type(&*lsid) != BSON_TYPE_DOCUMENT) {
    return std::unexpected(codes::InvalidOptions("Transaction number requires a session ID to also be specified"));
  }
  const std::uint8_t* data = nullptr;
  std::uint32_t len = 0;
  bson_iter_document(&*lsid, &len, &data);
  // The raw bytes of the lsid document are the session's key, so documents that differ in any byte
  // name different sessions.
  auto attempt = sessions.Begin(std::string(reinterpret_cast<const char*>(data), len), *number);
  if (!attempt) return std::unexpected(attempt.error());
  return std::optional<SessionTable::Attempt>(std::move(*attempt));
}

// The runner numbers its results by position in the pending list, and these have to be mapped
// back. With three statements of which 1 was executed before, pending is {0, 2}, so position 1 in
// the result means statement 2.
WriteResult RunStatementsOnce(SessionTable::Attempt& attempt, std::size_t count,
                              const std::function<WriteResult(const std::vector<std::size_t>&)>& run) {
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < count; ++i) {
    if (!attempt.Executed(i)) pending.push_back(i);
  }
  WriteResult fresh;
  if (!pending.empty()) fresh = run(pending);
  std::map<std::size_t, OwnedValue> freshUpserts;
  for (auto& [position, id] : fresh.upserted) freshUpserts.emplace(pending[position], std::move(id));
  // Only applied statements are recorded. One that failed or was not reached stays pending, and a
  // retry runs it again.
  for (const StatementCount& applied : fresh.applied) {
    const std::size_t index = pending[applied.index];
    StatementOutcome outcome{applied.n, applied.nModified, std::nullopt, nullptr};
    if (auto upsert = freshUpserts.find(index); upsert != freshUpserts.end()) outcome.upsertedId = upsert->second;
    attempt.Record(index, std::move(outcome));
  }
  WriteResult total;
  // The totals come from the records and not from the fresh result, so a full retry, where run is
  // not called at all, still reports the original counts and upserted ids.
  for (std::size_t i = 0; i < count; ++i) {
    const StatementOutcome* outcome = attempt.Executed(i);
    if (!outcome) continue;
    total.n += outcome->n;
    total.nModified += outcome->nModified;
    if (outcome->upsertedId) total.upserted.emplace_back(i, *outcome->upsertedId);
  }
  for (WriteError& error : fresh.errors) {
    error.index = pending[error.index];
    total.errors.push_back(std::move(error));
  }
  return total;
}

}  // namespace vantrel::devstore
