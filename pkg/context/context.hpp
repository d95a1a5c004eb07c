#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::context {

// An immutable request or task context: values by text key and an optional deadline.
// Deriving makes a new context that shares its parent; copies are cheap and may be
// read from several threads at once.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // No values, no deadline.
  static Context Background() { return Context(); }

  // A child that carries `value` under `key`, shadowing any value of the parent.
  [[nodiscard]] Context WithValue(std::string key, std::any value) const;
  // A child whose deadline is the earlier of `deadline` and the parent's.
  [[nodiscard]] Context WithDeadline(Clock::time_point deadline) const;

  // The value stored under `key` by this context or its nearest ancestor, or nullptr.
  [[nodiscard]] const std::any* Value(std::string_view key) const;
  [[nodiscard]] std::optional<Clock::time_point> Deadline() const;

 private:
  struct Node {
    std::shared_ptr<const Node> parent;
    std::string key;
    std::any value;
    std::optional<Clock::time_point> deadline;
  };
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  Context() = default;

  std::shared_ptr<const Node> node_;
};

}  // namespace vantrel::context

namespace vantrel {
using context::Context;
}
