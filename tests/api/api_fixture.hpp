#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pkg/services/webserver/api/v1/routes.hpp"
#include "pkg/services/webserver/lib/middleware/chain_ctx.hpp"
#include "pkg/services/webserver/recorder.hpp"
#include "pkg/services/webserver/request.hpp"
#include "pkg/services/webserver/router.hpp"
#include "pkg/utils/time/time.hpp"
#include "tests/api/fakes.hpp"

namespace vantrel::apitest {

// A request bound to `chain` as the chain context binds it.
inline webserver::Request WithChain(webserver::Request r, const FakeChain& chain) {
  return middleware::WithChainInfo(r, chain.chain, chain.repos);
}

// The API's full route table in front of fake stores, with the chain context already in
// place and the clock fixed; log lines are recorded.
class ApiFixture : public ::testing::Test {
 protected:
  static constexpr std::string_view kFixedTime = "2024-05-01T12:00:00.123456789Z";

  void SetUp() override {
    (void)Logs().Take();
    time::SetCurrentTime([] { return fixedTime(); });
    router.Use([this](webserver::Handler next) {
      return [this, next](webserver::ResponseWriter& w, webserver::Request& r) {
        webserver::Request bound = WithChain(r, fake);
        next(w, bound);
      };
    });
    v1::ApplyRoutes(router);
  }
  void TearDown() override { time::SetCurrentTime({}); }

  static models::Time fixedTime() {
    using namespace std::chrono;
    return sys_days{year{2024} / 5 / 1} + hours{12} + nanoseconds{123456789};
  }

  webserver::ResponseRecorder Serve(std::string_view method, std::string_view target, std::string body = {}) {
    webserver::Request r = webserver::NewRequest(method, target, std::move(body));
    webserver::ResponseRecorder w;
    router.ServeHTTP(w, r);
    return w;
  }

  // Calls `handler` directly, without the router (no path parameters).
  webserver::ResponseRecorder Call(const webserver::Handler& handler, std::string_view method = "GET",
                                   std::string body = {}) {
    webserver::Request r = WithChain(webserver::NewRequest(method, "/", std::move(body)), fake);
    webserver::ResponseRecorder w;
    handler(w, r);
    return w;
  }

  static void ExpectJson(const webserver::ResponseRecorder& w, int status, std::string_view body) {
    EXPECT_EQ(w.Code(), status);
    EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.Body(), body);
  }

  FakeChain fake;
  webserver::Router router;
};

}  // namespace vantrel::apitest
