#include "cmd/vantrel/transaction_processor.hpp"

#include <fmt/format.h>

#include <memory>

#include "cmd/vantrel/settings.hpp"
#include "pkg/context/context.hpp"
#include "pkg/errors/fatal.hpp"
#include "pkg/repos/datastore/mongodb/system.hpp"
#include "pkg/repos/registry/repository.hpp"
#include "pkg/services/transproc/processor.hpp"
#include "pkg/services/transproc/wait_group.hpp"

namespace vantrel::node {
namespace {

// Raise the completion counter, make the chain's processor and start it. The node
// keeps no handle on a started processor: it runs until the process ends, so it is
// never destroyed (destroying it would stop its loop).
void startChainProcessor(const models::Chain& chain, const std::shared_ptr<const repos::Repository>& repo,
                         const std::shared_ptr<transproc::WaitGroup>& wg) {
  wg->Add(1);
  auto processor = transproc::NewProcessor(chain, repo, wg);
  if (!processor) Fatal(processor.error().Message());
  (*processor)->Start(Context::Background());
  static_cast<void>(processor->release());
}

}  // namespace

void startTransactionProcessor() {
  const Context ctx = Context::Background();
  auto systemRepo = mongodb::NewSystemRepo(ctx, mongodb::kSystemDatabaseName);
  if (!systemRepo) Fatal(systemRepo.error().Message());
  // Shared by every processor of this start-up; nothing waits on it.
  auto wg = std::make_shared<transproc::WaitGroup>();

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
    startChainProcessor(**chain, *repo, wg);
  }
}

}  // namespace vantrel::node
