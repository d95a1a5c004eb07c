/*
 * Builds error values as immutable nodes behind shared pointers, chained from wrapper to cause.
 * Wrap and Marked store the cause as a link that Is() can follow, while Annotate copies its text
 * alone, so identity is lost there.
 */
#include "pkg/errors/error.hpp"

namespace vantrel {

Error::Error(std::string message) : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error::Error(std::string message, std::shared_ptr<const Error> cause)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::move(cause)})) {}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Compares node addresses, never text. Wrap("a", e).Is(e) is true because the copy of e kept
    // as cause shares e's node.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

namespace {
std::string Joined(std::string_view prefix, std::string_view text) {
  std::string out;
  out.reserve(prefix.size() + 2 + text.size());
  out.append(prefix).append(": ").append(text);
  return out;
}
}  // namespace

Error Wrap(std::string_view prefix, const Error& cause) {
  return Error(Joined(prefix, cause.Message()), std::make_shared<const Error>(cause));
}

Error Marked(std::string message, const Error& kind) {
  return Error(std::move(message), std::make_shared<const Error>(kind));
}

Error Annotate(std::string_view prefix, const Error& cause) { return Error(Joined(prefix, cause.Message())); }

Error Annotate(std::string_view prefix, std::string_view causeText) { return Error(Joined(prefix, causeText)); }

}  // namespace vantrel
