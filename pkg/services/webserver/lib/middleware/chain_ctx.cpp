/*
 * Binds a request to the chain its header names before the later steps run. Each request goes
 * through the system store for the chain record, then through the registry for its bundle; both
 * are wrapped in a CtxInfo placed in the request's context, where GetChainFromCtx finds it. The
 * first failing lookup answers the request and the next handler is not called.
 */
#include "pkg/services/webserver/lib/middleware/chain_ctx.hpp"

#include <any>
#include <utility>

#include "pkg/log/logger.hpp"
#include "pkg/services/webserver/steps.hpp"

namespace vantrel::middleware {

namespace {

constexpr std::string_view kInvalidChainBody = R"({"error": "invalid chain id"})";
constexpr std::string_view kInternalErrorBody = "Internal Server Error";

void answerInvalidChain(webserver::ResponseWriter& w) {
  w.WriteHeader(400);
  (void)w.Write(kInvalidChainBody);
}

void answerInternalError(webserver::ResponseWriter& w) {
  w.WriteHeader(500);
  (void)w.Write(kInternalErrorBody);
}

Context withChainInfo(const Context& ctx, models::Chain chain, std::shared_ptr<const repos::Repository> repos) {
  // The record is moved into shared ownership, so copies of the CtxInfo point at one chain instead
  // of duplicating it.
  CtxInfo info{.Chain = std::make_shared<const models::Chain>(std::move(chain)), .Repos = std::move(repos)};
  return ctx.WithValue(kChainCtxKey, std::move(info));
}

// Gives a request another context for as long as it lives, then its own back.
class ContextSwap {
 public:
  ContextSwap(webserver::Request& r, Context ctx) : r_(r), saved_(std::exchange(r.Ctx, std::move(ctx))) {}
  // Being a destructor, this also restores the old context when the next handler throws, for
  // instance a PanicError.
  ~ContextSwap() { r_.Ctx = std::move(saved_); }
  ContextSwap(const ContextSwap&) = delete;
  ContextSwap& operator=(const ContextSwap&) = delete;

 private:
  webserver::Request& r_;
  Context saved_;
};

void serveChainCtx(const ChainSources& sources, const webserver::Handler& next, webserver::ResponseWriter& w,
                   webserver::Request& r) {
  std::string_view chainId = r.Header.Get("Vantrel");
  if (chainId.empty()) return answerInvalidChain(w);

  auto sysRepo = sources.NewSystemRepo(r.Ctx, kSystemDatabaseName);
  if (!sysRepo) {
    log::Errorf("mongodb.NewSystemRepo: %s", sysRepo.error().Message());
    return answerInternalError(w);
  }
  auto chain = (*sysRepo)->GetChain(r.Ctx, chainId);
  if (!chain) {
    log::Errorf("sysRepo.GetChain: %s", chain.error().Message());
    return answerInternalError(w);
  }
  // A lookup that succeeds but finds nothing is the client's mistake and gets 400; the failed
  // lookup above gets 500.
  if (!chain->has_value()) return answerInvalidChain(w);

  auto bundle = sources.GetRepository(r.Ctx, **chain);
  if (!bundle) {
    log::Errorf("repos.GetRepository: %s", bundle.error().Message());
    return answerInternalError(w);
  }
  // The request goes on as it is, carrying the bound context; the steps before this
  // one get theirs back, as if they had passed on a copy.
  ContextSwap bound(r, withChainInfo(r.Ctx, std::move(**chain), std::move(*bundle)));
  next(w, r);
}

}  // namespace

const CtxInfo& GetChainFromCtx(const Context& ctx) {
  const std::any* value = ctx.Value(kChainCtxKey);
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a missing
  // value and one of another type both end in the panic below.
  const CtxInfo* info = value != nullptr ? std::any_cast<CtxInfo>(value) : nullptr;
  if (info == nullptr) {
    webserver::Panic("GetChainFromCtx: the request carries no chain context; the chain step must run before this one");
  }
  // The reference points into the value stored in the context, so it must not be used once that
  // value is gone.
  return *info;
}

webserver::Request WithChainInfo(const webserver::Request& r, models::Chain chain,
                                 std::shared_ptr<const repos::Repository> repos) {
  return r.WithContext(withChainInfo(r.Ctx, std::move(chain), std::move(repos)));
}

webserver::Middleware ChainCtxWith(ChainSources sources) {
  return [sources = std::move(sources)](webserver::Handler next) -> webserver::Handler {
    // `sources` is copied, not moved, because the middleware may be applied to more than one
    // handler.
    return [sources, next = std::move(next)](webserver::ResponseWriter& w, webserver::Request& r) {
      serveChainCtx(sources, next, w, r);
    };
  };
}

}  // namespace vantrel::middleware
