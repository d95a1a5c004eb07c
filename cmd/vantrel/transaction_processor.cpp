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
#include "pkg/services/transproc/wait_group.hpp"

namespace vantrel::node {
namespace {

// Starts keeping the chain's lease for this node and returns it as a gate. The keeper,
// like the processors, runs until the process ends.
std::shared_ptr<const transproc::PassGate> startLeaseKeeper(const std::string& chainId,
                                                            const std::shared_ptr<repos::SealingLeaseRepository>& leases,
                                                            std::chrono::steady_clock::duration tick) {
  const auto length = std::chrono::seconds(NodeSettings().SealingLeaseSeconds);
  auto lease = std::make_shared<sealing::Lease>(
      chainId, sealing::NodeId(),
      sealing::LeaseTimesFor(length, std::chrono::duration_cast<sealing::Duration>(tick)));
  log::Log(log::NewEvent(log::Level::INFO,
                         "chain %s is sealed by this node (%s) only while it holds the chain's sealing lease (%d s)",
                         chainId, sealing::NodeId(), NodeSettings().SealingLeaseSeconds));
  auto keeper = std::make_unique<sealing::LeaseKeeper>(leases, lease);
  keeper->Start(Context::Background());
  static_cast<void>(keeper.release());
  return std::make_shared<sealing::LeaseGate>(std::move(lease));
}

// Raise the completion counter, make the chain's processor and start it. The node
// keeps no handle on a started processor: it runs until the process ends, so it is
// never destroyed (destroying it would stop its loop).
void startChainProcessor(const models::Chain& chain, const std::shared_ptr<const repos::Repository>& repo,
                         const std::shared_ptr<transproc::WaitGroup>& wg, transproc::ProcessorOptions options) {
  wg->Add(1);
  auto processor = transproc::NewProcessor(chain, repo, wg, std::move(options));
  if (!processor) Fatal(processor.error().Message());
  (*processor)->Start(Context::Background());
  static_cast<void>(processor->release());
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
      Fatal(fmt::format("chain {} not found in the system database: add its document to the \"chains\" collection "
                        "of \"{}\" or leave the id out of VANTREL_CHAIN_IDS",
                        chainId, mongodb::kSystemDatabaseName));
    }
    auto repo = repos::GetRepository(ctx, **chain);
    if (!repo) Fatal(repo.error().Message());
    transproc::ProcessorOptions options;
    if (leases) options.Gate = startLeaseKeeper(chainId, leases, options.TickPeriod);
    startChainProcessor(**chain, *repo, wg, std::move(options));
  }
}

}  // namespace vantrel::node
