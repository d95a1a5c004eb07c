#include "cmd/vantrel/transaction_processor.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "cmd/vantrel/settings.hpp"
#include "pkg/context/context.hpp"
#include "pkg/errors/fatal.hpp"
#include "pkg/log/logger.hpp"
#include "pkg/repos/datastore/mongodb/sealing_leases.hpp"
#include "pkg/repos/datastore/mongodb/system.hpp"
#include "pkg/repos/registry/repository.hpp"
#include "pkg/services/sealing/lease.hpp"
#include "pkg/services/sealing/lease_gate.hpp"
#include "pkg/services/sealing/lease_keeper.hpp"
#include "pkg/services/sealing/node_id.hpp"
#include "pkg/services/transproc/processor.hpp"
#include "pkg/services/transproc/seal_metrics.hpp"
#include "pkg/services/transproc/wait_group.hpp"

namespace vantrel::node {
namespace {

// Raise the completion counter, make the chain's processor and start it. The node
// keeps no handle on a started processor: it runs until the process ends, so it is
// never destroyed (destroying it would stop its loop).
transproc::Processor& startChainProcessor(const models::Chain& chain,
                                          const std::shared_ptr<const repos::Repository>& repo,
                                          const std::shared_ptr<transproc::WaitGroup>& wg,
                                          transproc::ProcessorOptions options) {
  wg->Add(1);
  auto processor = transproc::NewProcessor(chain, repo, wg, std::move(options));
  if (!processor) Fatal(processor.error().Message());
  (*processor)->Start(Context::Background());
  return *processor->release();
}

// Makes the processor of a chain sealed in lease mode, gated by this node's lease of the
// chain, and starts keeping that lease; a taking wakes the processor for a pass at once.
// The keeper, like the processor, runs until the process ends.
void startLeasedChainProcessor(const models::Chain& chain, const std::shared_ptr<const repos::Repository>& repo,
                               const std::shared_ptr<transproc::WaitGroup>& wg,
                               const std::shared_ptr<repos::SealingLeaseRepository>& leases) {
  transproc::ProcessorOptions options;
  const auto length = std::chrono::seconds(NodeSettings().SealingLeaseSeconds);
  auto lease = std::make_shared<sealing::Lease>(
      chain.PublicId, sealing::NodeId(),
      sealing::LeaseTimesFor(length, std::chrono::duration_cast<sealing::Duration>(options.TickPeriod)));
  auto gate = std::make_shared<sealing::LeaseGate>(lease);
  transproc::NodeSealMetrics().BindLeaseHeld(chain.PublicId, [gate] { return gate->WritableHolding().has_value(); });
  options.Gate = gate;
  transproc::Processor& processor = startChainProcessor(chain, repo, wg, std::move(options));
  log::Log(log::NewEvent(log::Level::INFO,
                         "chain %s is sealed by this node (%s) only while it holds the chain's sealing lease (%d s)",
                         chain.PublicId, sealing::NodeId(), NodeSettings().SealingLeaseSeconds));
  auto keeper = std::make_unique<sealing::LeaseKeeper>(leases, std::move(lease), [&processor] { processor.Wake(); });
  keeper->Start(Context::Background());
  static_cast<void>(keeper.release());
}

}  // namespace

void startTransactionProcessor() {
  const Settings& settings = NodeSettings();
  if (settings.Sealing == SealingMode::Off) return;
  const Context ctx = Context::Background();
  auto systemRepo = mongodb::NewSystemRepo(ctx, mongodb::kSystemDatabaseName);
  if (!systemRepo) Fatal(systemRepo.error().Message());
  std::shared_ptr<repos::SealingLeaseRepository> leases;
  if (settings.Sealing == SealingMode::Lease) {
    auto made = mongodb::NewSealingLeaseRepo();
    if (!made) Fatal(made.error().Message());
    leases = std::move(*made);
  }
  // Shared by every processor of this start-up; nothing waits on it.
  auto wg = std::make_shared<transproc::WaitGroup>();

  for (const std::string& chainId : settings.ChainIds) {
    auto chain = (*systemRepo)->GetChain(ctx, chainId);
    if (!chain) Fatal(chain.error().Message());
    if (!*chain) {
      Fatal(
          fmt::format("chain {} not found in the system database: add its document to the \"chains\" collection "
                      "of \"{}\" or leave the id out of VANTREL_CHAIN_IDS",
                      chainId, mongodb::kSystemDatabaseName));
    }
    auto repo = repos::GetRepository(ctx, **chain);
    if (!repo) Fatal(repo.error().Message());
    if (leases) {
      startLeasedChainProcessor(**chain, *repo, wg, leases);
    } else {
      startChainProcessor(**chain, *repo, wg, {});
    }
  }
}

}  // namespace vantrel::node
