#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/repos/datastore/mongodb/client.hpp"
#include "pkg/repos/interfaces.hpp"

namespace vantrel::mongodb {

// The collection of the system database that holds one lease document per chain:
// {_id: chain id, holder: node id, term: 64-bit integer, expiresAt: date}.
inline constexpr const char* kSealingLeasesCollection = "sealing_leases";

// The sealing leases in a database, over one client. Reads ask for the primary and writes
// for {w: "majority", j: true} whatever the connection string names: a lease that a
// lagging member shows, or that a failover rolls back, could be held by two nodes. Each
// write is a single-document write whose filter holds its whole condition, so that the
// server decides it atomically. Errors: "error reading sealing lease: %s", "error
// reading sealing leases: %s", "error writing sealing lease: %s" (the driver's or the
// server's text). Safe for concurrent use.
class SealingLeaseRepo : public repos::SealingLeaseRepository {
 public:
  // `majorityWait` bounds how long a write waits for the majority (wtimeout); a write
  // that waits longer fails, though the primary may keep it.
  SealingLeaseRepo(std::shared_ptr<Client> client, std::string database,
                   std::chrono::milliseconds majorityWait = std::chrono::seconds(5));

  [[nodiscard]] repos::One<repos::SealingLease> Get(const Context& ctx, std::string_view chainId) override;
  [[nodiscard]] repos::Many<repos::SealingLease> GetAll(const Context& ctx) override;
  [[nodiscard]] Result<bool> Create(const Context& ctx, const repos::SealingLease& lease) override;
  [[nodiscard]] Result<bool> Replace(const Context& ctx, const repos::SealingLeaseCondition& condition,
                                     const repos::SealingLease& next) override;

 private:
  [[nodiscard]] repos::Many<repos::SealingLease> find(const Context& ctx, const Document& filter,
                                                      const char* errorPrefix);

  std::shared_ptr<Client> client_;
  std::string database_;
  std::chrono::milliseconds majorityWait_;
};

// The leases of the system database "vt_system", over the system client (SetupDatabase
// must have succeeded; fails with a text saying so otherwise).
[[nodiscard]] Result<std::shared_ptr<SealingLeaseRepo>> NewSealingLeaseRepo();

}  // namespace vantrel::mongodb
