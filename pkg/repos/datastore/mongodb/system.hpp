#pragma once

#include <memory>
#include <string_view>

#include "pkg/repos/datastore/mongodb/client.hpp"
#include "pkg/repos/interfaces.hpp"

namespace vantrel::mongodb {

// The name of the system database, as both callers of NewSystemRepo give it.
inline constexpr const char* kSystemDatabaseName = "vt_system";

// The single handle on the system database: its "chains" collection of chain
// documents keyed by public id. Safe for concurrent use.
class SystemRepo : public repos::ChainDirectory {
 public:
  SystemRepo(Collection configCollection, Collection chainCollection);

  // Reads the chain document fresh on every call; std::nullopt when no document
  // has that _id (a text comparison). Fails with "error getting chain: %w".
  [[nodiscard]] repos::One<models::Chain> GetChain(const Context& ctx, std::string_view publicId) override;

  [[nodiscard]] const std::string& DatabaseName() const { return chainCollection.DatabaseName(); }

 private:
  Collection configCollection;  // "system": no operation uses it, so it is never created
  Collection chainCollection;   // "chains"
};

// The preparation NewSystemRepo runs on its first call: lists the collections
// named "chains", creates that collection when the list is empty, then the unique
// ascending indexes on name and internalId (creating them again changes nothing).
[[nodiscard]] Status PrepareSystemDatabase(const Context& ctx, const Database& db);

// The single SystemRepo over the system client (SetupDatabase must have
// succeeded). The first call makes the instance, keeps it, then prepares the
// database: creates "chains" when it is missing and the unique ascending indexes
// on name and internalId. Every later call returns that instance with no error
// and no server operation, whatever its name. Errors of the first call:
// "error checking collections: %w", "error creating chains collection: %w",
// "error creating unique index: %w". Safe to call from several threads.
[[nodiscard]] Result<std::shared_ptr<SystemRepo>> NewSystemRepo(const Context& ctx, std::string_view name);

}  // namespace vantrel::mongodb
