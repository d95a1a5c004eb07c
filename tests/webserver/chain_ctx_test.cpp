/*
 * Tests the step that looks up the chain named in the "Vantrel" header and binds it, with its
 * repositories, to the request's context. Serve runs the step on a FakeNode in front of a handler
 * that stores what GetChainFromCtx returns, so an empty `seen` means that the request was stopped.
 * The last two tests use the context functions directly, without the step.
 */
#include "pkg/services/webserver/lib/middleware/chain_ctx.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/services/webserver/recorder.hpp"
#include "pkg/services/webserver/steps.hpp"
#include "tests/webserver/fakes.hpp"

namespace vantrel::middleware {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using webtest::Logs;

class ChainCtxTest : public ::testing::Test {
 protected:
  // The log recorder is shared between tests; taking its lines here drops what an earlier test
  // left behind.
  void SetUp() override { (void)Logs().Take(); }

  // Runs the step in front of a handler that records what it was given.
  webserver::ResponseRecorder Serve(webserver::Request r) {
    webserver::Handler step =
        ChainCtxWith(node.sources())([this](webserver::ResponseWriter& w, webserver::Request& req) {
          seen.push_back(GetChainFromCtx(req.Ctx));
          // The step's own refusals are 400 and 500, so 204 can be told apart as the handler's
          // answer.
          w.WriteHeader(204);
        });
    webserver::ResponseRecorder w;
    step(w, r);
    return w;
  }

  static webserver::Request WithHeader(std::string_view name, std::string_view value) {
    webserver::Request r = webserver::NewRequest("GET", "/health");
    r.Header.Set(name, value);
    return r;
  }

  webtest::FakeNode node;
  std::vector<CtxInfo> seen;
};

TEST_F(ChainCtxTest, BindsTheChainAndItsBundle) {
  auto first = Serve(WithHeader("Vantrel", "chain-1"));
  auto second = Serve(WithHeader("vantrel", "chain-1"));  // header names ignore letter case
  EXPECT_EQ(first.Code(), 204);
  EXPECT_EQ(second.Code(), 204);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Chain->PublicId, "chain-1");
  EXPECT_EQ(seen[0].Chain->InternalId, "internal-1");
  EXPECT_NE(seen[0].Chain.get(), seen[1].Chain.get());  // read afresh for each request
  EXPECT_EQ(seen[0].Repos.get(), node.bundle.get());
  EXPECT_EQ(seen[1].Repos.get(), node.bundle.get());
  EXPECT_THAT(node.systemNames, ElementsAre("vt_system", "vt_system"));
  // The bundle is requested by the internal id, although the header carries the public one.
  EXPECT_THAT(node.bundleRequests, ElementsAre("internal-1", "internal-1"));
  EXPECT_THAT(Logs().Take(), IsEmpty());
}

TEST_F(ChainCtxTest, RefusalsAnswerOnceAndStop) {
  struct Case {
    std::string name;
    std::optional<std::string> header;  // the "Vantrel" value; nullopt = absent
    std::optional<std::string> systemFailure, lookupFailure, registryFailure;
    int status;
    std::string body;
    std::vector<std::string> logs;
  };
  const std::string invalid = R"({"error": "invalid chain id"})";
  // The failure rows follow the order of the calls: system store, chain lookup, registry. A bad id
  // gets a 400 and no log line; a failing store gets a 500 whose body is generic, with the cause
  // in the log alone.
  std::vector<Case> cases = {
      {"no header", std::nullopt, {}, {}, {}, 400, invalid, {}},
      {"empty header", "", {}, {}, {}, 400, invalid, {}},
      {"unknown chain", "chain-2", {}, {}, {}, 400, invalid, {}},
      {"system store unavailable",
       "chain-1",
       "no servers",
       {},
       {},
       500,
       "Internal Server Error",
       {"ERROR mongodb.NewSystemRepo: no servers"}},
      {"lookup fails",
       "chain-1",
       {},
       "error getting chain: timeout",
       {},
       500,
       "Internal Server Error",
       {"ERROR sysRepo.GetChain: error getting chain: timeout"}},
      {"registry fails",
       "chain-1",
       {},
       {},
       "createChainRepository: redis down",
       500,
       "Internal Server Error",
       {"ERROR repos.GetRepository: createChainRepository: redis down"}},
  };
  for (const auto& c : cases) {
    // All three are assigned in each row, so a failure set by the previous row is cleared.
    node.systemFailure = c.systemFailure;
    node.directory->failure = c.lookupFailure;
    node.registryFailure = c.registryFailure;
    // The path plays no part in these refusals, which come from the header and the stores.
    webserver::Request r = webserver::NewRequest("GET", "/no/such/route");
    if (c.header) r.Header.Set("Vantrel", *c.header);
    auto w = Serve(r);
    EXPECT_EQ(w.Code(), c.status) << c.name;
    EXPECT_EQ(w.Body(), c.body) << c.name;
    EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_THAT(seen, IsEmpty()) << c.name;
    EXPECT_EQ(Logs().Take(), c.logs) << c.name;
  }
  // 29 bytes include the blank after the colon and leave no room for a line end.
  EXPECT_EQ(invalid.size(), 29u);
}

TEST_F(ChainCtxTest, TheHeaderValueIsUsedAsItCame) {
  // This key differs from the header in letter case and by a trailing blank. The lookup gets
  // "CHAIN-1" unchanged and finds neither this entry nor "chain-1".
  node.directory->chains["Chain-1 "] = node.chain;
  auto w = Serve(WithHeader("Vantrel", "CHAIN-1"));
  EXPECT_EQ(w.Code(), 400);
  EXPECT_THAT(node.directory->lookups, ElementsAre("CHAIN-1"));
}

TEST(GetChainFromCtx, WithoutTheChainStepIsAFailureTheRecovererAnswers) {
  webserver::Request r = webserver::NewRequest("GET", "/status");
  EXPECT_THROW((void)GetChainFromCtx(r.Ctx), webserver::PanicError);

  // The missing context is a programming error, so it travels as an exception; Recoverer turns it
  // into a 500 and writes the message to stderr.
  webserver::Handler h = webserver::Recoverer()(
      [](webserver::ResponseWriter&, webserver::Request& req) { (void)GetChainFromCtx(req.Ctx); });
  webserver::ResponseRecorder w;
  ::testing::internal::CaptureStderr();
  h(w, r);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.Code(), 500);
  EXPECT_NE(err.find("GetChainFromCtx: the request carries no chain context"), std::string::npos) << err;
}

TEST(WithChainInfo, StoresUnderTheKeyChain) {
  webserver::Request r = webserver::NewRequest("GET", "/status");
  auto bundle = std::make_shared<repos::Repository>();
  models::Chain chain;
  chain.PublicId = "p";
  webserver::Request bound = WithChainInfo(r, chain, bundle);
  const std::any* raw = bound.Ctx.Value("chain");
  ASSERT_NE(raw, nullptr);
  // any_cast throws unless the stored type is exactly CtxInfo, so this line pins the type as well
  // as the key.
  EXPECT_EQ(std::any_cast<CtxInfo>(*raw).Chain->PublicId, "p");
  EXPECT_EQ(GetChainFromCtx(bound.Ctx).Repos.get(), bundle.get());
  // WithChainInfo returns a new request; the context of the one passed in stays without a chain.
  EXPECT_EQ(r.Ctx.Value("chain"), nullptr);
}

}  // namespace
}  // namespace vantrel::middleware
