#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantrel::log {

// Severity of a log event. Only the five named values are valid; a larger value is
// more severe. Other values can be formed by a cast and are refused everywhere.
enum class Level : int64_t {
  DEBUG = 0,
  INFO = 1,
  WARN = 2,
  ERROR = 3,
  CRITICAL = 4,
};

// True exactly for DEBUG to CRITICAL.
[[nodiscard]] bool validLevel(Level lvl);

// "DEBUG", "INFO", "WARN", "ERROR" or "CRITICAL". Any other value is a fatal error
// "invalid logging level".
[[nodiscard]] std::string String(Level lvl);

// One log record, made by NewEvent for one level-function call and read by the hooks.
class Event {
 public:
  using Clock = std::chrono::system_clock;
  using MetadataMap = std::unordered_map<std::string, std::string>;

  Event(Clock::time_point ts, Level lvl, std::string msg) : ts_(ts), lvl_(lvl), msg_(std::move(msg)) {}

  [[nodiscard]] log::Level Level() const { return lvl_; }
  // The moment the event was made; hooks render it in the process's local zone.
  [[nodiscard]] Clock::time_point Time() const { return ts_; }
  [[nodiscard]] const std::string& Msg() const { return msg_; }
  [[nodiscard]] const MetadataMap& Metadata() const { return metadata_; }
  [[nodiscard]] const std::string& StackTrace() const { return stackTrace_; }
  [[nodiscard]] bool SendEmail() const { return sendEmail_; }
  [[nodiscard]] bool SendGChat() const { return sendGchat_; }

  // Inserts or replaces one metadata entry.
  void SetMetadata(std::string key, std::string value) { metadata_.insert_or_assign(std::move(key), std::move(value)); }
  // Printed verbatim after the line; nothing is appended to it.
  void SetStackTrace(std::string trace) { stackTrace_ = std::move(trace); }
  void SetSendEmail(bool flag) { sendEmail_ = flag; }
  void SetSendGChat(bool flag) { sendGchat_ = flag; }

 private:
  Clock::time_point ts_;
  log::Level lvl_;
  std::string msg_;
  MetadataMap metadata_;
  std::string stackTrace_;
  bool sendEmail_ = false;
  bool sendGchat_ = false;
};

}  // namespace vantrel::log
