#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "models/records.hpp"
#include "pkg/context/context.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/repos/interfaces.hpp"
#include "pkg/services/webserver/router.hpp"

namespace vantrel::middleware {

// The context key under which a request carries its CtxInfo.
inline constexpr const char* kChainCtxKey = "chain";

// A request's chain binding: the chain record read for this request and the
// chain's shared repository bundle.
struct CtxInfo {
  std::shared_ptr<const models::Chain> Chain;
  std::shared_ptr<const repos::Repository> Repos;
};

// The CtxInfo stored under "chain" in `ctx`. Every request that has passed
// ChainCtx carries one; for any other context this throws a webserver::PanicError
// (the recoverer answers 500).
[[nodiscard]] const CtxInfo& GetChainFromCtx(const Context& ctx);

// A copy of `r` whose context carries a CtxInfo of `chain` and `repos`, as
// ChainCtx passes it on.
[[nodiscard]] webserver::Request WithChainInfo(const webserver::Request& r, models::Chain chain,
                                               std::shared_ptr<const repos::Repository> repos);

// The database the chain step asks NewSystemRepo for: the node's system store.
inline constexpr std::string_view kSystemDatabaseName = "vt_system";

// Where the chain step finds the system store and the chain bundles. The program builds
// them (the MongoDB system store and the repository registry) and hands them down; the
// step sees only the abstract stores.
struct ChainSources {
  // The system store of the named database (NewSystemRepo).
  std::function<Result<std::shared_ptr<repos::ChainDirectory>>(const Context&, std::string_view)> NewSystemRepo;
  // The chain's bundle from the registry (GetRepository).
  std::function<Result<std::shared_ptr<const repos::Repository>>(const Context&, const models::Chain&)> GetRepository;
};

// The chain step on `sources`: reads the "Vantrel" header, looks the chain up in the
// system store of kSystemDatabaseName, takes its bundle from `sources` and passes the
// request on with a context that carries both, as WithChainInfo would (the request's own
// context is back in place when the later steps return). Answers by itself, and stops,
// when the header is missing or empty or names no chain (400 {"error": "invalid chain id"},
// no line feed) and when a store or the registry fails (500 "Internal Server Error", after
// an ERROR log line). Keeps nothing between requests; safe for concurrent requests when
// `sources` are.
[[nodiscard]] webserver::Middleware ChainCtxWith(ChainSources sources);

}  // namespace vantrel::middleware
