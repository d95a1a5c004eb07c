/*
 * Builds contexts as a linked chain of immutable nodes, in which each derived context adds one
 * node that points to its parent.
 */
#include "pkg/context/context.hpp"

namespace vantrel::context {

Context Context::WithValue(std::string key, std::any value) const {
  // The deadline is copied into the new node, so Deadline() reads the newest node and need not
  // walk the chain.
  return Context(std::make_shared<const Node>(Node{node_, std::move(key), std::move(value), Deadline()}));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto inherited = Deadline();
  if (inherited && *inherited < deadline) deadline = *inherited;
  return Context(std::make_shared<const Node>(Node{node_, std::string(), std::any(), deadline}));
}

const std::any* Context::Value(std::string_view key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // An empty key marks a node made by WithDeadline, which carries no value. The returned pointer
    // leads into the node, so it is valid only while some context still holds that node.
    if (!n->key.empty() && n->key == key) return &n->value;
  }
  return nullptr;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return node_ ? node_->deadline : std::nullopt; }

}  // namespace vantrel::context
