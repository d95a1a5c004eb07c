/*
 * Sends requests through a Router directly and checks which handler answers, with which
 * parameters, or which refusal comes back. The handlers answer with their own name, so the body of
 * the answer tells the route taken. A request first passes the installed steps in order and is
 * then matched by path and method: an unknown path gives 404, a known path with another method
 * 405. Steps have to be installed before the first route, and one that does not call the next ends
 * the request there.
 */
#include "pkg/services/webserver/router.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/services/webserver/recorder.hpp"

namespace vantrel::webserver {
namespace {

using ::testing::ElementsAre;

// A handler that answers with its name and the parameters it received.
Handler Named(std::string name) {
  // The name is captured by value because the handler outlives this call. Parameters are appended
  // as " key=value", so a route with one parameter answers, for example, "getSc sc_id=7".
  return [name](ResponseWriter& w, Request& r) {
    std::string body = name;
    for (const auto& [key, value] : r.PathParams) body += " " + key + "=" + value;
    (void)w.Write(body);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.Get("/health", Named("health"));
    router.Get("/transaction/{txn_id}", Named("getTxn"));
    router.Post("/transaction", Named("postTxn"));
    router.Post("/transaction_bulk", Named("bulk"));
    router.Get("/contract", Named("listSc"));
    router.Post("/contract", Named("createSc"));
    router.Get("/contract/{sc_id}", Named("getSc"));
    router.Put("/contract/{sc_id}", Named("putSc"));
    router.Delete("/contract/{sc_id}", Named("deleteSc"));
    // Registered after "/contract/{sc_id}", which matches the same path, and still expected to
    // win: the choice must not depend on the order of registration.
    router.Get("/contract/latest", Named("latestSc"));
    // The group puts its prefix in front of the pattern and registers in the router itself, so the
    // route stays when this local object is gone.
    RouteGroup v1 = router.Group("/v1");
    v1.Get("/transaction/{txn_id}", Named("getTxnV1"));
  }

  // A new recorder for each request, returned by value, so no answer carries over into the next.
  ResponseRecorder Serve(std::string_view method, std::string_view target) {
    ResponseRecorder w;
    Request r = NewRequest(method, target);
    router.ServeHTTP(w, r);
    return w;
  }

  Router router;
};

TEST_F(RouterTest, RoutesByMethodAndPattern) {
  struct Case {
    std::string method, target, body;
  };
  // The expected body names both handler and parameters. The query does not take part in matching,
  // and a parameter is given decoded, except where an escaped slash keeps the value as it was
  // sent.
  std::vector<Case> cases = {
      {"GET", "/health", "health"},
      {"GET", "/transaction/abc-1", "getTxn txn_id=abc-1"},
      {"GET", "/transaction/abc?x=1", "getTxn txn_id=abc"},
      {"POST", "/transaction", "postTxn"},
      {"POST", "/transaction_bulk", "bulk"},
      {"GET", "/v1/transaction/t9", "getTxnV1 txn_id=t9"},
      {"PUT", "/contract/7", "putSc sc_id=7"},
      {"DELETE", "/contract/7", "deleteSc sc_id=7"},
      {"GET", "/contract/latest", "latestSc"},  // a literal wins over a parameter
      {"GET", "/contract/lately", "getSc sc_id=lately"},
      {"GET", "/transaction/a%20b", "getTxn txn_id=a b"},
      // An escaped "/" stays inside its segment and the value stays escaped.
      {"GET", "/transaction/a%2Fb", "getTxn txn_id=a%2Fb"},
  };
  for (const auto& c : cases) {
    ResponseRecorder w = Serve(c.method, c.target);
    EXPECT_EQ(w.Code(), 200) << c.method << " " << c.target;
    EXPECT_EQ(w.Body(), c.body) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, TellsTheRoutePatternOfAPath) {
  const std::pair<std::string, const char*> cases[] = {
      {"/health", "/health"},
      {"/transaction/abc-1?x=1", "/transaction/{txn_id}"},
      {"/transaction/a%2Fb", "/transaction/{txn_id}"},
      {"/v1/transaction/t9", "/v1/transaction/{txn_id}"},
      {"/contract/latest", "/contract/latest"},
      {"/contract/lately", "/contract/{sc_id}"},
      {"/transaction_bulk", "/transaction_bulk"},
      {"/transaction/", nullptr},
      {"/transaction/a/b", nullptr},
      {"/v1/health", nullptr},
      {"/", nullptr},
  };
  for (const auto& [target, pattern] : cases) {
    // Whatever the method: a path served for other methods only still has its route.
    for (const char* method : {"GET", "PATCH"}) {
      // The request is a temporary that is gone after this line, while the pattern is read further
      // down, so the pointer must not refer to anything inside the request.
      const std::string* found = router.PatternOf(NewRequest(method, target));
      if (pattern == nullptr) {
        EXPECT_EQ(found, nullptr) << target;
      } else {
        ASSERT_NE(found, nullptr) << target;
        EXPECT_EQ(*found, pattern) << target;
      }
    }
  }
}

TEST_F(RouterTest, UnknownPathIs404PlainText) {
  // A trailing slash makes a different path, a parameter has to be non-empty and covers exactly
  // one segment, and a route registered without the "/v1" prefix is not reachable under it.
  for (std::string target : {"/nothing", "/health/", "/v1/health", "/transaction/", "/transaction/a/b", "/"}) {
    ResponseRecorder w = Serve("GET", target);
    EXPECT_EQ(w.Code(), 404) << target;
    EXPECT_EQ(w.Body(), "404 page not found\n") << target;
    EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.ResultHeader().Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(RouterTest, KnownPathWithOtherMethodIs405WithAllowPerMethod) {
  ResponseRecorder w = Serve("PATCH", "/contract/5");
  EXPECT_EQ(w.Code(), 405);
  EXPECT_EQ(w.Body(), "");
  // Each allowed method is a header value of its own, not one joined list. The order here is also
  // the order in which the three routes were registered.
  EXPECT_THAT(w.ResultHeader().Values("Allow"), ElementsAre("GET", "PUT", "DELETE"));
  EXPECT_FALSE(w.ResultHeader().Has("Content-Type"));

  // A GET route does not answer HEAD by itself.
  ResponseRecorder head = Serve("HEAD", "/health");
  EXPECT_EQ(head.Code(), 405);
  EXPECT_THAT(head.ResultHeader().Values("Allow"), ElementsAre("GET"));

  ResponseRecorder del = Serve("DELETE", "/transaction");
  // Only the routes of exactly this path count. The GET route belongs to "/transaction/{txn_id}"
  // and is not listed.
  EXPECT_THAT(del.ResultHeader().Values("Allow"), ElementsAre("POST"));
}

TEST(RouterSteps, EveryRequestPassesEveryStepInOrderBeforeRouting) {
  Router router;
  std::vector<std::string> seen;
  // Makes a step that notes its name and passes the request on. The name is captured by value at
  // each level, since the wrapped handler runs long after this call, while seen is shared by
  // reference.
  auto step = [&seen](std::string name) -> Middleware {
    return [&seen, name](Handler next) -> Handler {
      return [&seen, name, next](ResponseWriter& w, Request& r) {
        seen.push_back(name);
        next(w, r);
      };
    };
  };
  router.Use(step("first"));
  router.Use(step("second"));
  router.Get("/here", [&seen](ResponseWriter&, Request&) { seen.push_back("handler"); });

  // The second target has no route. It has to pass both steps all the same, so a step such as an
  // authorizer also sees requests that end in 404.
  for (std::string target : {"/here", "/elsewhere"}) {
    seen.clear();
    ResponseRecorder w;
    Request r = NewRequest("GET", target);
    router.ServeHTTP(w, r);
    if (target == "/here") {
      EXPECT_THAT(seen, ElementsAre("first", "second", "handler"));
      // The handler wrote nothing, and the recorder reports 200 for it.
      EXPECT_EQ(w.Code(), 200);
    } else {
      EXPECT_THAT(seen, ElementsAre("first", "second"));
      EXPECT_EQ(w.Code(), 404);
    }
  }
}

TEST(RouterSteps, AStepThatAnswersStopsTheRequest) {
  Router router;
  bool reached = false;
  // This step ignores the handler it is given, so nothing behind it can run and its own answer is
  // the final one.
  router.Use([](Handler) -> Handler {
    return [](ResponseWriter& w, Request&) {
      w.WriteHeader(400);
      (void)w.Write("no");
    };
  });
  router.Get("/x", [&reached](ResponseWriter&, Request&) { reached = true; });
  ResponseRecorder w;
  Request r = NewRequest("GET", "/x");
  router.ServeHTTP(w, r);
  EXPECT_FALSE(reached);
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(w.Body(), "no");
}

TEST(RouterSteps, StepAfterRouteIsAFatalCheck) {
  Router router;
  router.Get("/x", [](ResponseWriter&, Request&) {});
  // EXPECT_DEATH runs the statement in a child process, so the abort does not end the test
  // program. The text is matched against what the child printed to stderr.
  EXPECT_DEATH(router.Use([](Handler next) { return next; }), "before the first route");
}

}  // namespace
}  // namespace vantrel::webserver
