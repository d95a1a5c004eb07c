#pragma once

#include <memory>
#include <string>

#include "models/records.hpp"
#include "pkg/context/context.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/repos/datastore/mongodb/auth.hpp"
#include "pkg/repos/datastore/mongodb/blocks.hpp"
#include "pkg/repos/datastore/mongodb/client.hpp"
#include "pkg/repos/datastore/mongodb/transaction_types.hpp"
#include "pkg/repos/datastore/mongodb/transactions.hpp"

namespace vantrel::mongodb {

// Makes the process-wide system client (mongoClient) from a connection string.
// Does not wait for a server. Fails with "error connecting to mongo: %s" and
// leaves any earlier client in place. Call during start-up, before any reader.
[[nodiscard]] Status SetupDatabase(const Context& ctx, const std::string& uri);

// Disconnects the system client, once operations in flight have returned; later
// operations on it fail. The client stays set. Does nothing when there is none.
void Close(const Context& ctx);

// The system client, or nullptr before SetupDatabase succeeded.
[[nodiscard]] std::shared_ptr<Client> SystemClient();

// The four MongoDB stores of one chain, over its own client.
struct Repository {
  std::shared_ptr<AuthRepo> Auth;
  std::shared_ptr<TransactionRepo> Transaction;
  std::shared_ptr<TransactionTypeRepo> TransactionType;
  std::shared_ptr<BlockRepo> Block;
};

// Makes a new client from chain.MongoUri and the stores over the database named
// by chain.InternalId, without any server operation. The client lives as long as
// any of the stores. Fails with "error connecting to mongo: %s".
[[nodiscard]] Result<Repository> NewChainRepository(const Context& ctx, const models::Chain& chain);

}  // namespace vantrel::mongodb
