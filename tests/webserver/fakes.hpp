/*
 * In-memory stores that let the request steps run without a database. FakeNode ties them together:
 * sources() returns the two functions that supply the chain directory and the repository bundle,
 * whose Auth is the fake key store. Tests fill the maps and failure fields before a request and
 * read the recorded calls afterwards. A failure stays in force until the test clears it.
 */
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/repos/interfaces.hpp"
#include "pkg/services/webserver/lib/middleware/chain_ctx.hpp"
#include "tests/support/log_recorder.hpp"

// Fakes for the request steps: a chain directory, an auth-key store and a log recorder.
namespace vantrel::webtest {

using testing::LogRecorder;
using testing::Logs;

// Chains by public id; fails every lookup with `failure` when it is set.
class FakeChainDirectory : public repos::ChainDirectory {
 public:
  repos::One<models::Chain> GetChain(const Context&, std::string_view publicId) override {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so failed and missed lookups are listed too.
    lookups.emplace_back(publicId);
    if (failure) return Fail(*failure);
    auto it = chains.find(std::string(publicId));
    // An unknown id is a successful result holding no chain, which callers can tell apart from a
    // failed lookup.
    if (it == chains.end()) return std::optional<models::Chain>();
    return std::optional<models::Chain>(it->second);
  }

  std::map<std::string, models::Chain> chains;
  std::optional<std::string> failure;
  std::vector<std::string> lookups;

 private:
  // Guards concurrent GetChain calls. Tests touch the public members without it, so they must not
  // do so while requests are running.
  std::mutex mu_;
};

// Auth keys by key id; fails every lookup with `failure` when it is set.
class FakeAuthRepo : public repos::AuthRepository {
 public:
  repos::One<models::AuthKey> Get(const Context&, std::string_view keyId) override {
    if (failure) return Fail(*failure);
    auto it = keys.find(std::string(keyId));
    if (it == keys.end()) return std::optional<models::AuthKey>();
    return std::optional<models::AuthKey>(it->second);
  }
  // This and the two methods below fail with their own name, so a step that starts to use them
  // shows up in the test.
  repos::Many<models::AuthKey> GetMany(const Context&, const models::GetManyAuthKeyOpts&) override {
    return Fail("FakeAuthRepo.GetMany: not used by the request steps");
  }
  Status Save(const Context&, const models::AuthKey&) override { return Fail("FakeAuthRepo.Save: not used"); }
  Status Update(const Context&, const models::AuthKey&) override { return Fail("FakeAuthRepo.Update: not used"); }

  std::map<std::string, models::AuthKey> keys;
  std::optional<std::string> failure;
};

// One chain with an auth-key store, reachable through sources() as ChainCtx finds chains.
struct FakeNode {
  FakeNode() {
    chain.PublicId = "chain-1";
    chain.InternalId = "internal-1";
    // Stores a copy: changing `chain` later has no effect on lookups until the directory entry is
    // replaced as well. `auth`, by contrast, is shared with the bundle, so edits to its keys are
    // seen by the next request.
    directory->chains[chain.PublicId] = chain;
    bundle->Auth = auth;
  }

  // The functions capture `this`, so the node must outlive the handlers built from them and stay
  // at its address.
  middleware::ChainSources sources() {
    return middleware::ChainSources{
        .NewSystemRepo = [this](const Context&,
                                std::string_view name) -> Result<std::shared_ptr<repos::ChainDirectory>> {
          systemNames.emplace_back(name);
          if (systemFailure) return Fail(*systemFailure);
          return std::shared_ptr<repos::ChainDirectory>(directory);
        },
        .GetRepository = [this](const Context&,
                                const models::Chain& c) -> Result<std::shared_ptr<const repos::Repository>> {
          bundleRequests.push_back(c.InternalId);
          if (registryFailure) return Fail(*registryFailure);
          return std::shared_ptr<const repos::Repository>(bundle);
        },
    };
  }

  models::Chain chain;
  std::shared_ptr<FakeChainDirectory> directory = std::make_shared<FakeChainDirectory>();
  std::shared_ptr<FakeAuthRepo> auth = std::make_shared<FakeAuthRepo>();
  std::shared_ptr<repos::Repository> bundle = std::make_shared<repos::Repository>();
  std::optional<std::string> systemFailure;
  std::optional<std::string> registryFailure;
  std::vector<std::string> systemNames;
  std::vector<std::string> bundleRequests;
};

}  // namespace vantrel::webtest
