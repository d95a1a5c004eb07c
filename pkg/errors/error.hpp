#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vantrel {

// An error value: a message and, for a wrapping error, the error it wraps.
// Copies share one immutable node, so two copies of the same error compare equal
// under Is(); errors made separately never do, whatever their text.
class Error {
 public:
  explicit Error(std::string message);

  // The whole text, causes included ("p.createBlock: error saving lvl1 block: ...").
  [[nodiscard]] const std::string& Message() const { return node_->message; }
  // The wrapped error, or nullptr for an error without a kept cause.
  [[nodiscard]] const Error* Cause() const { return node_->cause.get(); }
  // True when this error or any error it wraps is `target` itself.
  [[nodiscard]] bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  Error(std::string message, std::shared_ptr<const Error> cause);
  friend Error Wrap(std::string_view prefix, const Error& cause);
  friend Error Marked(std::string message, const Error& kind);

  std::shared_ptr<const Node> node_;
};

// "prefix: %w": the text of `cause` after the prefix, and `cause` kept for Is().
[[nodiscard]] Error Wrap(std::string_view prefix, const Error& cause);
// An error with its own text that Is() `kind`: for kinds of failure that callers test for
// without reading texts (a duplicate key, a store that may answer when tried again).
[[nodiscard]] Error Marked(std::string message, const Error& kind);
// "prefix: %s": the same text, but only the text of the cause is kept.
[[nodiscard]] Error Annotate(std::string_view prefix, const Error& cause);
[[nodiscard]] Error Annotate(std::string_view prefix, std::string_view causeText);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning an error from a function whose result is Result<T> or Status.
[[nodiscard]] inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
[[nodiscard]] inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace vantrel
