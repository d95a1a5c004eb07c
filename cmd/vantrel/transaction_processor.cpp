#include "cmd/vantrel/transaction_processor.hpp"

#include <fmt/format.h>

#include <memory>

#include "cmd/vantrel/settings.hpp"
#include "pkg/context/context.hpp"
#include "pkg/errors/fatal.hpp"
#include "pkg/repos/datastore/mongodb/system.hpp"
#include "pkg/repos/registry/repository.hpp"

namespace vantrel::node {
namespace {

// Steps 4c.3 to 4c.5: the chain's processor, made with the chain and its bundle and started.
void startChainProcessor(const models::Chain& chain, const std::shared_ptr<const repos::Repository>&) {
  Fatal(fmt::format(
      "cannot start the transaction processor of chain {}: this vantrel build has no transaction processor yet; "
      "build a vantrel that includes it",
      chain.PublicId));
}

}  // namespace

void startTransactionProcessor() {
  const Context ctx = Context::Background();
  auto systemRepo = mongodb::NewSystemRepo(ctx, mongodb::kSystemDatabaseName);
  if (!systemRepo) Fatal(systemRepo.error().Message());

  for (const std::string& chainId : NodeSettings().ChainIds) {
    auto chain = (*systemRepo)->GetChain(ctx, chainId);
    if (!chain) Fatal(chain.error().Message());
    if (!*chain) {
      Fatal(fmt::format("chain {} not found in the system database: add its document to the \"chains\" collection "
                        "of \"{}\" or leave the id out of VANTREL_CHAIN_IDS",
                        chainId, mongodb::kSystemDatabaseName));
    }
    auto repo = repos::GetRepository(ctx, **chain);
    if (!repo) Fatal(repo.error().Message());
    startChainProcessor(**chain, *repo);
  }
}

}  // namespace vantrel::node
