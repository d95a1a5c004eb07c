#include "pkg/repos/datastore/mongodb/driver_setup.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace vantrel::mongodb {
namespace {

// While a connection string is parsed, the driver's log messages on this thread
// are collected here: they say what exactly is wrong with the string.
thread_local std::string* parseNotes = nullptr;

// The driver's own log: its notes of warning level and above go to standard
// error; its debug chatter (server monitoring) is dropped.
void driverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  if (level > MONGOC_LOG_LEVEL_WARNING) return;
  if (parseNotes != nullptr) {
    if (!parseNotes->empty()) parseNotes->append("; ");
    parseNotes->append(message);
    return;
  }
  std::fprintf(stderr, "%s %s: %s\n", mongoc_log_level_str(level), domain, message);
}

}  // namespace

void initDriverOnce() {
  static std::once_flag once;
  // The driver is never cleaned up: clients live until the process ends.
  std::call_once(once, [] {
    mongoc_log_set_handler(driverLog, nullptr);
    mongoc_init();
    // The driver keeps its statistics counters in a shared-memory object named
    // after the process, removed only by a cleanup that this process never runs.
    // Unlinking the name now keeps the mapping and leaves nothing behind; a
    // stale object of an earlier process with the same id would otherwise make
    // the next one warn at load time.
    std::string counters = "/mongoc-" + std::to_string(::getpid());
    ::shm_unlink(counters.c_str());
  });
}

namespace {

// Every program that links this layer sets the driver up before main runs.
[[maybe_unused]] const bool driverReady = [] {
  initDriverOnce();
  return true;
}();

// The driver's parse errors may quote the password ("Password \"...\" must not
// have unescaped chars"). Each text that could be the password (after the first
// ':' of the user information, up to any '@') is masked where it stands quoted,
// and anywhere once it is long enough not to match ordinary words by chance.
void maskAll(std::string& message, const std::string& secret, const std::string& mask) {
  for (size_t pos = message.find(secret); pos != std::string::npos; pos = message.find(secret, pos + mask.size())) {
    message.replace(pos, secret.size(), mask);
  }
}

std::string withoutPassword(std::string message, const std::string& uri) {
  auto scheme = uri.find("://");
  if (scheme == std::string::npos) return message;
  const std::string rest = uri.substr(scheme + 3);
  std::vector<std::string> candidates;
  for (size_t at = rest.find('@'); at != std::string::npos; at = rest.find('@', at + 1)) {
    auto colon = rest.find(':');
    if (colon < at && colon + 1 < at) candidates.push_back(rest.substr(colon + 1, at - colon - 1));
  }
  // Longest first, so that a shorter candidate never unmasks part of a longer one.
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : candidates) {
    maskAll(message, "\"" + secret + "\"", "\"****\"");
    if (secret.size() >= 4) maskAll(message, secret, "****");
  }
  return message;
}

}  // namespace

// Parses a connection string; a failure names the driver's error and its notes.
Result<UriPtr> parseUri(const std::string& text) {
  std::string notes;
  parseNotes = &notes;
  bson_error_t error;
  UriPtr uri(mongoc_uri_new_with_error(text.c_str(), &error));
  parseNotes = nullptr;
  if (uri) {
    if (!notes.empty()) std::fprintf(stderr, "WARNING mongoc: %s\n", withoutPassword(notes, text).c_str());
    return uri;
  }
  std::string message = error.message;
  if (!notes.empty() && notes != message) message += " (" + notes + ")";
  return Fail(withoutPassword(std::move(message), text));
}

// The read preference of every read: what decides what is stored or sealed must not come
// from a member that lags behind the primary.
const mongoc_read_prefs_t* primaryReads() {
  static const mongoc_read_prefs_t* primary = mongoc_read_prefs_new(MONGOC_READ_PRIMARY);
  return primary;
}

// A connection string that names no write concern gets "majority" with journaling, so
// that an acknowledged write survives a failover; one that names a write concern keeps it.
// Reads always go to the primary, whatever the string says.
void applyNodeDefaults(mongoc_uri_t* uri) {
  if (mongoc_write_concern_is_default(mongoc_uri_get_write_concern(uri))) {
    mongoc_write_concern_t* majority = mongoc_write_concern_new();
    mongoc_write_concern_set_wmajority(majority, 0);
    mongoc_write_concern_set_journal(majority, true);
    mongoc_uri_set_write_concern(uri, majority);
    mongoc_write_concern_destroy(majority);
  }
  mongoc_uri_set_read_prefs_t(uri, primaryReads());
}

}  // namespace vantrel::mongodb
