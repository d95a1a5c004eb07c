/*
 * Implements the failCommand fail point and the replies it causes. Configure parses a whole
 * configuration first and installs it under the mutex only if it is valid; Activate then checks
 * each command against it, counts a match and hands out a copy of the action. The caller carries
 * the action out, using the reply builders here for error codes and write concern errors. Code
 * names and derived labels come from one table of known codes. ClientNames separately maps
 * connections to application names under its own lock, for fail points limited to one application.
 */
#include "tools/devstore/fail_point.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "tools/devstore/values.hpp"

namespace vantrel::devstore {
namespace {

constexpr std::string_view kFailMessage = "Failing command via 'failCommand' failpoint";

// One entry serves two lookups: CodeName takes the name, and DerivedErrorLabels takes the flag.
struct NamedCode {
  int code;
  std::string_view name;
  bool retryable;  // drivers retry a write failing with it
};

// Searched from the front, so the order carries no meaning, but of two entries with the same code
// only the first would be found.
constexpr std::array kCodes = {
    NamedCode{1, "InternalError", false},
    NamedCode{2, "BadValue", false},
    NamedCode{6, "HostUnreachable", true},
    NamedCode{7, "HostNotFound", true},
    NamedCode{11, "UserNotFound", false},
    NamedCode{13, "Unauthorized", false},
    NamedCode{18, "AuthenticationFailed", false},
    NamedCode{24, "LockTimeout", false},
    NamedCode{43, "CursorNotFound", false},
    NamedCode{46, "LockBusy", false},
    NamedCode{50, "MaxTimeMSExpired", false},
    NamedCode{59, "CommandNotFound", false},
    NamedCode{64, "WriteConcernFailed", false},
    NamedCode{79, "UnknownReplWriteConcern", false},
    NamedCode{89, "NetworkTimeout", true},
    NamedCode{91, "ShutdownInProgress", true},
    NamedCode{100, "UnsatisfiableWriteConcern", false},
    NamedCode{112, "WriteConflict", false},
    NamedCode{134, "ReadConcernMajorityNotAvailableYet", true},
    NamedCode{189, "PrimarySteppedDown", true},
    NamedCode{251, "NoSuchTransaction", false},
    NamedCode{262, "ExceededTimeLimit", true},
    NamedCode{9001, "SocketException", true},
    NamedCode{10107, "NotWritablePrimary", true},
    NamedCode{11000, "DuplicateKey", false},
    NamedCode{11600, "InterruptedAtShutdown", true},
    NamedCode{11602, "InterruptedDueToReplStateChange", true},
    NamedCode{13435, "NotPrimaryNoSecondaryOk", true},
    NamedCode{13436, "NotPrimaryOrSecondary", true},
};

// The pointer refers to the constant table and stays valid; null means the code is not listed.
const NamedCode* FindCode(int code) {
  const auto found = std::find_if(kCodes.begin(), kCodes.end(), [&](const NamedCode& c) { return c.code == code; });
  return found == kCodes.end() ? nullptr : &*found;
}

// The caller must have checked that the value is a string, since bson_iter_utf8 returns null for
// other types. Copying by length keeps embedded zero bytes.
std::string Utf8(const bson_iter_t& it) {
  std::uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  return std::string(s, len);
}

// One element that is not a string fails the whole array; an empty array is accepted and gives an
// empty list.
Outcome<std::vector<std::string>> StringArray(const bson_iter_t& it, std::string_view field) {
  std::vector<std::string> out;
  bson_iter_t element;
  if (bson_iter_type(&it) != BSON_TYPE_ARRAY || !bson_iter_recurse(&it, &element)) {
    return std::unexpected(
        codes::TypeMismatch(fmt::format("failCommand data field '{}' must be an array of strings", field)));
  }
  while (bson_iter_next(&element)) {
    if (bson_iter_type(&element) != BSON_TYPE_UTF8) {
      return std::unexpected(
          codes::TypeMismatch(fmt::format("failCommand data field '{}' must be an array of strings", field)));
    }
    out.push_back(Utf8(element));
  }
  return out;
}

CommandError Unsupported(std::string message) { return codes::BadValue(std::move(message)); }

void AppendLabels(bson_t* reply, const std::vector<std::string>& labels) {
  if (labels.empty()) return;
  bson_t array;
  bson_append_array_begin(reply, "errorLabels", 11, &array);
  // BSON arrays are documents keyed by decimal position: "0", "1" and so on. The array must be
  // closed before anything else is appended to the reply.
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string key = std::to_string(i);
    bson_append_utf8(&array, key.c_str(), -1, labels[i].data(), static_cast<int>(labels[i].size()));
  }
  bson_append_array_end(reply, &array);
}

// Holds a parsed configuration apart from the live one, so that a bad field leaves the fail point
// as it was.
struct ParsedData {
  std::vector<std::string> commands;
  std::optional<std::string> appName;
  FailAction action;
};

Outcome<ParsedData> ParseData(const bson_iter_t& dataField) {
  ParsedData parsed;
  bson_iter_t it;
  if (bson_iter_type(&dataField) != BSON_TYPE_DOCUMENT || !bson_iter_recurse(&dataField, &it)) {
    return std::unexpected(codes::TypeMismatch("configureFailPoint's 'data' must be an object"));
  }
  // blockConnection and blockTimeMS may come in either order, so both are collected and only
  // combined after the loop.
  bool blockConnection = false;
  std::optional<std::int64_t> blockTime;
  bool haveCommands = false;
  while (bson_iter_next(&it)) {
    const std::string_view key = KeyOf(it);
    if (key == "failCommands") {
      auto names = StringArray(it, key);
      if (!names) return std::unexpected(names.error());
      parsed.commands = std::move(*names);
      haveCommands = true;
    } else if (key == "errorCode") {
      const auto code = AsInteger(it);
      if (!code) return std::unexpected(codes::TypeMismatch("failCommand data field 'errorCode' must be a number"));
      parsed.action.errorCode = static_cast<int>(*code);
    } else if (key == "errorLabels") {
      auto labels = StringArray(it, key);
      if (!labels) return std::unexpected(labels.error());
      // Set even for an empty array, which keeps "no labels" distinct from "labels not given"; the
      // latter derives them from the code.
      parsed.action.errorLabels = std::move(*labels);
    } else if (key == "closeConnection") {
      parsed.action.closeConnection = IsTruthy(it);
    } else if (key == "blockConnection") {
      blockConnection = IsTruthy(it);
    } else if (key == "blockTimeMS") {
      const auto ms = AsInteger(it);
      if (!ms || *ms < 0)
        return std::unexpected(codes::BadValue("failCommand data field 'blockTimeMS' must be a non-negative number"));
      blockTime = *ms;
    } else if (key == "writeConcernError") {
      bson_iter_t wce;
      if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT || !bson_iter_recurse(&it, &wce)) {
        return std::unexpected(codes::TypeMismatch("failCommand data field 'writeConcernError' must be an object"));
      }
      const std::uint8_t* data = nullptr;
      std::uint32_t len = 0;
      bson_iter_document(&it, &len, &data);
      // Copied because the bytes belong to the request, while the fail point keeps the action for
      // later ones.
      parsed.action.writeConcernError.reset(bson_new_from_data(data, len));
    } else if (key == "appName") {
      if (bson_iter_type(&it) != BSON_TYPE_UTF8) {
        return std::unexpected(codes::TypeMismatch("failCommand data field 'appName' must be a string"));
      }
      parsed.appName = Utf8(it);
    } else if (key == "failInternalCommands") {
      continue;  // the dev store has no internal clients
    } else {
      // An unknown field is an error rather than ignored, so a test cannot rely on a condition
      // that has no effect.
      return std::unexpected(Unsupported(fmt::format(
          "devstore's failCommand does not honour the data field '{}'; it takes failCommands, errorCode, errorLabels, "
          "closeConnection, blockConnection, blockTimeMS, writeConcernError and appName",
          key)));
    }
  }
  if (!haveCommands) return std::unexpected(codes::BadValue("failCommand fail point requires 'failCommands'"));
  if (blockConnection) {
    if (!blockTime)
      return std::unexpected(codes::BadValue("failCommand with 'blockConnection' requires 'blockTimeMS'"));
    // Capped at a day, 86400000 ms, which fits an int: 100000000 becomes 86400000. Without
    // blockConnection a given blockTimeMS has no effect.
    parsed.action.blockTimeMs = static_cast<int>(std::min<std::int64_t>(*blockTime, 24 * 3600 * 1000));
  }
  return parsed;
}

// Written out by hand because writeConcernError is held by an owning pointer and needs a deep
// copy. A field added to FailAction must be added here too, or activated commands will not see it.
FailAction CopyOf(const FailAction& action) {
  FailAction copy;
  copy.closeConnection = action.closeConnection;
  copy.blockTimeMs = action.blockTimeMs;
  copy.errorCode = action.errorCode;
  copy.errorLabels = action.errorLabels;
  if (action.writeConcernError) copy.writeConcernError.reset(bson_copy(action.writeConcernError.get()));
  return copy;
}

}  // namespace

Outcome<BsonPtr> FailCommandPoint::Configure(const bson_t* body) {
  bson_iter_t first;
  // The body must have at least one element; Run has already read the command's name from it.
  bson_iter_init(&first, body);
  bson_iter_next(&first);
  if (bson_iter_type(&first) != BSON_TYPE_UTF8) {
    return std::unexpected(codes::TypeMismatch("configureFailPoint takes the fail point's name"));
  }
  const std::string name = Utf8(first);
  if (name != "failCommand") {
    return std::unexpected(Unsupported(fmt::format("devstore offers only the failCommand fail point, not '{}'", name)));
  }
  const auto modeField = FindField(body, "mode");
  if (!modeField) return std::unexpected(codes::BadValue("configureFailPoint requires 'mode'"));
  // The string "off" leaves this default in place, so only the other modes assign it.
  Mode mode = Mode::kOff;
  std::int64_t times = 0;
  if (bson_iter_type(&*modeField) == BSON_TYPE_UTF8) {
    const std::string text = Utf8(*modeField);
    if (text == "alwaysOn")
      mode = Mode::kAlwaysOn;
    else if (text != "off")
      return std::unexpected(codes::BadValue(fmt::format("unknown fail point mode '{}'", text)));
  } else if (bson_iter_type(&*modeField) == BSON_TYPE_DOCUMENT) {
    bson_iter_t it;
    bson_iter_recurse(&*modeField, &it);
    // Only the first key of the mode document is read, and an empty document is refused like an
    // unsupported mode.
    if (!bson_iter_next(&it) || KeyOf(it) != "times") {
      return std::unexpected(
          Unsupported("devstore's fail point takes the modes {times: n}, \"alwaysOn\" and \"off\"; not skip or "
                      "activationProbability"));
    }
    const auto n = AsInteger(it);
    if (!n || *n < 0) return std::unexpected(codes::BadValue("fail point mode 'times' must be a non-negative number"));
    // Zero has to become off here: Activate fires before it tests the remaining count, so {times:
    // 0} would otherwise hit one command.
    mode = *n == 0 ? Mode::kOff : Mode::kTimes;
    times = *n;
  } else {
    return std::unexpected(codes::TypeMismatch("fail point 'mode' must be a string or an object"));
  }
  std::optional<ParsedData> data;
  // Data is required only to switch the fail point on, but data sent along with "off" must still
  // be valid.
  if (const auto dataField = FindField(body, "data")) {
    auto parsed = ParseData(*dataField);
    if (!parsed) return std::unexpected(parsed.error());
    data = std::move(*parsed);
  } else if (mode != Mode::kOff) {
    return std::unexpected(codes::BadValue("failCommand fail point requires 'data' with 'failCommands'"));
  }

  sync::MutexLock lock(mutex_);
  // The total of commands hit so far, which configuring does not reset. A test can take the
  // difference of two replies: 3 and then 5 means two hits in between.
  const std::int64_t count = timesEntered_;
  mode_ = mode;
  remaining_ = times;
  // Switching off without data leaves the old commands and action behind. They stay inert because
  // Activate checks the mode first, and switching on again always brings new data.
  if (data) {
    commands_ = std::move(data->commands);
    appName_ = std::move(data->appName);
    action_ = std::move(data->action);
  }
  BsonPtr reply = NewBson();
  bson_append_int64(reply.get(), "count", 5, count);
  bson_append_double(reply.get(), "ok", 2, 1.0);
  return reply;
}

std::optional<FailAction> FailCommandPoint::Activate(std::string_view name, std::string_view appName) {
  // Matching and counting happen under one lock, so of two concurrent commands {times: 1} hits
  // exactly one.
  sync::MutexLock lock(mutex_);
  if (mode_ == Mode::kOff) return std::nullopt;
  // A test could otherwise never switch the fail point off again.
  if (name == "configureFailPoint") return std::nullopt;
  // Both filters come before the count, so commands that do not match use up no activation.
  // Without an appName, every application matches.
  if (std::find(commands_.begin(), commands_.end(), name) == commands_.end()) return std::nullopt;
  if (appName_ && *appName_ != appName) return std::nullopt;
  ++timesEntered_;
  // With {times: 2} the first hit leaves 1 and the mode stays on; the second leaves 0 and turns it
  // off, yet still returns its action below.
  if (mode_ == Mode::kTimes && --remaining_ <= 0) mode_ = Mode::kOff;
  // The caller uses the action after the lock is released, when another Configure may already be
  // replacing the original.
  return CopyOf(action_);
}

BsonPtr FailPointErrorReply(int code, const std::vector<std::string>& labels) {
  BsonPtr reply = NewBson();
  bson_append_double(reply.get(), "ok", 2, 0.0);
  bson_append_utf8(reply.get(), "errmsg", 6, kFailMessage.data(), static_cast<int>(kFailMessage.size()));
  bson_append_int32(reply.get(), "code", 4, code);
  const std::string name = CodeName(code);
  bson_append_utf8(reply.get(), "codeName", 8, name.data(), static_cast<int>(name.size()));
  AppendLabels(reply.get(), labels);
  return reply;
}

void AppendWriteConcernError(bson_t* reply, const bson_t* writeConcernError, const std::vector<std::string>& labels) {
  // The reply ends with ok; the error and its labels go before it, as a server orders them.
  BsonPtr rebuilt = NewBson();
  bson_iter_t it;
  bson_iter_init(&it, reply);
  std::optional<double> ok;
  while (bson_iter_next(&it)) {
    if (KeyOf(it) == "ok") {
      // The value is kept and the field left out, so that it can be appended again at the end.
      ok = bson_iter_as_double(&it);
      continue;
    }
    // The null key makes bson_append_iter use the element's own key.
    bson_append_iter(rebuilt.get(), nullptr, 0, &it);
  }
  bson_append_document(rebuilt.get(), "writeConcernError", 17, writeConcernError);
  AppendLabels(rebuilt.get(), labels);
  bson_append_double(rebuilt.get(), "ok", 2, ok.value_or(1.0));
  // The caller keeps its pointer, so the document is emptied and refilled in place rather than
  // replaced. The rebuilt copy owns its bytes and survives the reset.
  bson_reinit(reply);
  bson_concat(reply, rebuilt.get());
}

std::vector<std::string> DerivedErrorLabels(int code, bool retryableWrite) {
  const NamedCode* known = FindCode(code);
  // Code 91 on a retryable write gives the label; 91 on a find, 11000 on a retryable write, or an
  // unlisted code gives none.
  if (retryableWrite && known && known->retryable) return {"RetryableWriteError"};
  return {};
}

std::string CodeName(int code) {
  if (const NamedCode* known = FindCode(code)) return std::string(known->name);
  // An unlisted code still gets a name: 12345 becomes "Location12345".
  return fmt::format("Location{}", code);
}

void ClientNames::Remember(std::uint64_t connection, std::string name) {
  sync::MutexLock lock(mutex_);
  // A repeated handshake on the same connection replaces the earlier name.
  names_[connection] = std::move(name);
}

std::string ClientNames::Get(std::uint64_t connection) {
  sync::MutexLock lock(mutex_);
  auto found = names_.find(connection);
  // Returned by value, since a reference into the map could dangle once the lock is released.
  return found == names_.end() ? std::string() : found->second;
}

void ClientNames::Forget(std::uint64_t connection) {
  sync::MutexLock lock(mutex_);
  // Erasing a connection that never sent a name does nothing.
  names_.erase(connection);
}

}  // namespace vantrel::devstore
