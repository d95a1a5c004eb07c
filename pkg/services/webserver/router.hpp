#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/services/webserver/request.hpp"
#include "pkg/services/webserver/response.hpp"

namespace vantrel::webserver {

// Answers one request through `w`. Runs on the thread serving the request and
// touches no socket, so it can be called directly in tests with a
// ResponseRecorder and NewRequest.
using Handler = std::function<void(ResponseWriter& w, Request& r)>;

// A request step: given the next handler, returns the handler that runs this
// step and then (unless it answers by itself) the next one.
using Middleware = std::function<Handler(Handler next)>;

class Router;

// Registers routes on a router under a fixed path prefix ("/v1").
class RouteGroup {
 public:
  RouteGroup(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}

  void Handle(std::string_view method, std::string_view pattern, Handler handler);
  void Get(std::string_view pattern, Handler handler) { Handle("GET", pattern, std::move(handler)); }
  void Post(std::string_view pattern, Handler handler) { Handle("POST", pattern, std::move(handler)); }
  void Put(std::string_view pattern, Handler handler) { Handle("PUT", pattern, std::move(handler)); }
  void Delete(std::string_view pattern, Handler handler) { Handle("DELETE", pattern, std::move(handler)); }
  // A nested group whose prefix follows this one's.
  [[nodiscard]] RouteGroup Group(std::string_view prefix) const;

 private:
  Router& router_;
  std::string prefix_;
};

// A path-pattern router with request steps in front of every request.
//
// Patterns are paths whose segments are either literal or a named parameter
// "{name}" that matches one non-empty segment; a literal segment wins over a
// parameter at the same place. The parameter's value is the segment as it
// appears in the routed path (the decoded path, or the raw one when decoding
// would turn an escape into "/" or otherwise lose it).
//
// Every request, whatever its path, passes all steps installed with Use, in
// order, before the route is looked up. Without a route for the path the answer
// is 404 "404 page not found\n" (text/plain, nosniff); with routes for the path
// but none for the method it is 405 with one "Allow" field per served method.
//
// Set up steps and routes first, from one thread; after that ServeHTTP may be
// called from any number of threads at once.
class Router {
 public:
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Appends a request step. Every step must be installed before the first route
  // (a fatal check).
  void Use(Middleware step);

  // Registers `handler` for `method` on `pattern` (which starts with "/"); an
  // invalid pattern is a fatal check. A second registration replaces the first.
  void Handle(std::string_view method, std::string_view pattern, Handler handler);
  void Get(std::string_view pattern, Handler handler) { Handle("GET", pattern, std::move(handler)); }
  void Post(std::string_view pattern, Handler handler) { Handle("POST", pattern, std::move(handler)); }
  void Put(std::string_view pattern, Handler handler) { Handle("PUT", pattern, std::move(handler)); }
  void Delete(std::string_view pattern, Handler handler) { Handle("DELETE", pattern, std::move(handler)); }
  // Routes registered through the group get `prefix` in front of their pattern.
  [[nodiscard]] RouteGroup Group(std::string_view prefix) { return RouteGroup(*this, std::string(prefix)); }

  // Runs the steps and then the matched route (or the 404/405 answer).
  void ServeHTTP(ResponseWriter& w, Request& r) const { chain_(w, r); }
  // The router as a Handler; it refers to this router, which must outlive it.
  [[nodiscard]] Handler AsHandler() const {
    return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
  }
  // The pattern of the route for the request's path, whatever its method
  // ("/v1/transaction/{txn_id}"); nullptr when no route serves the path. The text lives as
  // long as the router. Safe to call concurrently once the routes are set up.
  [[nodiscard]] const std::string* PatternOf(const Request& r) const;

 private:
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> param;
    std::string paramName;
    std::string pattern;                                     // of the routes ending here
    std::vector<std::pair<std::string, Handler>> endpoints;  // method, handler; registration order
  };
  struct Match {
    const Node* node = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
  };

  void rebuildChain();
  void dispatch(ResponseWriter& w, Request& r) const;
  // Finds the node for `segments`; with `method` non-empty only nodes serving it count.
  bool findRoute(const Node& node, const std::vector<std::string_view>& segments, size_t index, std::string_view method,
                 Match& match) const;

  std::vector<Middleware> steps_;
  Handler chain_;
  Node root_;
  bool hasRoutes_ = false;
};

// The router's answer to a path without any route.
void NotFound(ResponseWriter& w, Request& r);

}  // namespace vantrel::webserver
