/*
 * Keeps routes in a tree with one level per path segment and answers requests from it. Handle
 * grows the tree, while Use rebuilds the chain of steps that ends in dispatch. A request runs
 * through that chain, and dispatch then searches the tree with findRoute: first for the request's
 * method, then for any method, to tell a 405 from a 404. Neither the tree nor the chain is locked,
 * so both must be complete before requests arrive.
 */
#include "pkg/services/webserver/router.hpp"

#include <fmt/format.h>

#include "pkg/errors/fatal.hpp"

namespace vantrel::webserver {

namespace {

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// "{}" is too short to name a parameter and so counts as a literal segment.
bool IsParamSegment(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

void NotFound(ResponseWriter& w, Request&) {
  // ResponseRecorder copies the header in WriteHeader, so fields set after it would not reach the
  // client.
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");
}

void RouteGroup::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  router_.Handle(method, prefix_ + std::string(pattern), std::move(handler));
}

RouteGroup RouteGroup::Group(std::string_view prefix) const {
  return RouteGroup(router_, prefix_ + std::string(prefix));
}

Router::Router() { rebuildChain(); }

void Router::Use(Middleware step) {
  if (hasRoutes_) Fatal("webserver.Router.Use: every request step must be installed before the first route");
  steps_.push_back(std::move(step));
  rebuildChain();
}

void Router::rebuildChain() {
  Handler handler = [this](ResponseWriter& w, Request& r) { dispatch(w, r); };
  // Wraps from the last step to the first: with steps A and B the result is A(B(dispatch)), so A
  // runs first. Each rebuild calls every installed step function again.
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) handler = (*it)(std::move(handler));
  chain_ = std::move(handler);
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    Fatal(fmt::format("webserver.Router.Handle: pattern \"{}\" must begin with \"/\"", pattern));
  }
  Node* node = &root_;
  for (std::string_view segment : SplitPath(pattern)) {
    if (IsParamSegment(segment)) {
      std::string name(segment.substr(1, segment.size() - 2));
      // Routes through a node share its one parameter child, hence one name: "/a/{x}" and
      // "/a/{y}/b" cannot coexist.
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->paramName = name;
      } else if (node->paramName != name) {
        Fatal(
            fmt::format("webserver.Router.Handle: pattern \"{}\" names parameter \"{}\" where another route has \"{}\"",
                        pattern, name, node->paramName));
      }
      node = node->param.get();
    } else {
      // The empty last segment of "/a/" is stored as a literal, so "/a" and "/a/" are separate
      // routes.
      auto& child = node->literals[std::string(segment)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  hasRoutes_ = true;
  node->pattern = std::string(pattern);
  for (auto& [m, h] : node->endpoints) {
    if (m == method) {
      h = std::move(handler);
      return;
    }
  }
  node->endpoints.emplace_back(std::string(method), std::move(handler));
}

// Depth-first search with backtracking: with routes "/a/b" and "/{p}/c", the path "/a/c" enters
// literal "a", finds no "c" there, then matches with p = "a".
bool Router::findRoute(const Node& node, const std::vector<std::string_view>& segments, size_t index,
                       std::string_view method, Match& match) const {
  if (index == segments.size()) {
    if (node.endpoints.empty()) return false;
    if (method.empty()) {
      match.node = &node;
      return true;
    }
    for (const auto& [m, h] : node.endpoints) {
      if (m == method) {
        match.node = &node;
        return true;
      }
    }
    return false;
  }
  std::string_view segment = segments[index];
  if (auto it = node.literals.find(segment); it != node.literals.end()) {
    if (findRoute(*it->second, segments, index + 1, method, match)) return true;
  }
  if (node.param && !segment.empty()) {
    match.params.emplace_back(node.paramName, std::string(segment));
    if (findRoute(*node.param, segments, index + 1, method, match)) return true;
    // Drops the value of the failed branch, so `params` holds just the matched path's values.
    match.params.pop_back();
  }
  return false;
}

const std::string* Router::PatternOf(const Request& r) const {
  Match match;
  if (!findRoute(root_, SplitPath(r.RawPath.empty() ? r.Path : r.RawPath), 0, "", match)) return nullptr;
  return &match.node->pattern;
}

void Router::dispatch(ResponseWriter& w, Request& r) const {
  std::vector<std::string_view> segments = SplitPath(r.RawPath.empty() ? r.Path : r.RawPath);
  Match match;
  if (findRoute(root_, segments, 0, r.Method, match)) {
    for (const auto& [m, h] : match.node->endpoints) {
      if (m == r.Method) {
        // Filled after the steps have passed the request on; a step that needs the route earlier
        // can ask PatternOf.
        r.PathParams = std::move(match.params);
        h(w, r);
        return;
      }
    }
  }
  Match other;
  if (findRoute(root_, segments, 0, "", other)) {
    for (const auto& [m, h] : other.node->endpoints) w.Header().Add("Allow", m);
    w.WriteHeader(405);
    return;
  }
  NotFound(w, r);
}

}  // namespace vantrel::webserver
