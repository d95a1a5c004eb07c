#include "cmd/vantrel/chain_sources.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include "pkg/repos/datastore/mongodb/system.hpp"
#include "pkg/repos/registry/repository.hpp"

namespace vantrel::node {

// The web layer names the system database without seeing the MongoDB store; both names
// must stay one.
static_assert(middleware::kSystemDatabaseName == std::string_view(mongodb::kSystemDatabaseName));

middleware::ChainSources NodeChainSources() {
  return middleware::ChainSources{
      .NewSystemRepo = [](const Context& ctx, std::string_view name) -> Result<std::shared_ptr<repos::ChainDirectory>> {
        auto repo = mongodb::NewSystemRepo(ctx, name);
        if (!repo) return Fail(repo.error());
        return std::shared_ptr<repos::ChainDirectory>(std::move(*repo));
      },
      .GetRepository = [](const Context& ctx, const models::Chain& chain) { return repos::GetRepository(ctx, chain); },
  };
}

}  // namespace vantrel::node
