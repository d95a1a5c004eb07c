/*
 * Defines the error value that commands return and the result types that carry it. A function that
 * can fail returns Outcome<T>, or Done when success has no value, and builds its error with one of
 * the helpers in codes. Each helper pairs a fixed number with its code name, so a call site
 * supplies only the message.
 */
#pragma once

#include <expected>
#include <string>

namespace vantrel::devstore {

// A failure reported to the client the way a MongoDB server does: a numeric code,
// its code name and a message.
struct CommandError {
  int code = 0;
  std::string codeName;
  std::string message;
};

// An error has to be wrapped in std::unexpected to be returned; a plain value converts to success
// by itself. For Done, success is written as return {}.
template <typename T>
using Outcome = std::expected<T, CommandError>;
using Done = std::expected<void, CommandError>;

namespace codes {
// Clients act on the number and the name, so the two must stay a matching pair when a helper is
// added or changed.
inline CommandError BadValue(std::string m) { return {2, "BadValue", std::move(m)}; }
inline CommandError Overflow(std::string m) { return {15, "Overflow", std::move(m)}; }
inline CommandError IllegalOperation(std::string m) { return {20, "IllegalOperation", std::move(m)}; }
inline CommandError FailedToParse(std::string m) { return {9, "FailedToParse", std::move(m)}; }
inline CommandError TypeMismatch(std::string m) { return {14, "TypeMismatch", std::move(m)}; }
inline CommandError NamespaceNotFound(std::string m) { return {26, "NamespaceNotFound", std::move(m)}; }
inline CommandError IndexNotFound(std::string m) { return {27, "IndexNotFound", std::move(m)}; }
inline CommandError PathNotViable(std::string m) { return {28, "PathNotViable", std::move(m)}; }
inline CommandError ConflictingUpdateOperators(std::string m) {
  return {40, "ConflictingUpdateOperators", std::move(m)};
}
inline CommandError CursorNotFound(std::string m) { return {43, "CursorNotFound", std::move(m)}; }
inline CommandError NamespaceExists(std::string m) { return {48, "NamespaceExists", std::move(m)}; }
inline CommandError CommandNotFound(std::string m) { return {59, "CommandNotFound", std::move(m)}; }
inline CommandError ImmutableField(std::string m) { return {66, "ImmutableField", std::move(m)}; }
inline CommandError CannotCreateIndex(std::string m) { return {67, "CannotCreateIndex", std::move(m)}; }
inline CommandError InvalidOptions(std::string m) { return {72, "InvalidOptions", std::move(m)}; }
inline CommandError InvalidNamespace(std::string m) { return {73, "InvalidNamespace", std::move(m)}; }
inline CommandError IndexOptionsConflict(std::string m) { return {85, "IndexOptionsConflict", std::move(m)}; }
inline CommandError IndexKeySpecsConflict(std::string m) { return {86, "IndexKeySpecsConflict", std::move(m)}; }
inline CommandError InvalidIdField(std::string m) { return {53, "InvalidIdField", std::move(m)}; }
inline CommandError DollarPrefixedFieldName(std::string m) { return {52, "DollarPrefixedFieldName", std::move(m)}; }
inline CommandError NotImplemented(std::string m) { return {238, "NotImplemented", std::move(m)}; }
// The name sent to the client is the string, with BSON in capitals, not the spelling of the
// function.
inline CommandError BsonObjectTooLarge(std::string m) { return {10334, "BSONObjectTooLarge", std::move(m)}; }
// Shares its name with the DuplicateKey struct in the enclosing namespace, so callers outside
// codes need the codes:: qualifier to get this error. Drivers recognise a unique index violation
// by 11000.
inline CommandError DuplicateKey(std::string m) { return {11000, "DuplicateKey", std::move(m)}; }
}  // namespace codes

}  // namespace vantrel::devstore
