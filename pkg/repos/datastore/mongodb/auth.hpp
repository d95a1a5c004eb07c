#pragma once

#include "pkg/repos/datastore/mongodb/client.hpp"
#include "pkg/repos/interfaces.hpp"

namespace vantrel::mongodb {

// The chain's API keys ("auth_keys"), looked up by keyId. Safe for concurrent use.
class AuthRepo : public repos::AuthRepository {
 public:
  explicit AuthRepo(Collection collection) : collection(std::move(collection)) {}

  // "error getting auth key: %w"
  [[nodiscard]] repos::One<models::AuthKey> Get(const Context& ctx, std::string_view keyId) override;
  // "error finding auth keys: %w", "error decoding auth key: %w", "cursor error: %w"
  [[nodiscard]] repos::Many<models::AuthKey> GetMany(const Context& ctx,
                                                     const models::GetManyAuthKeyOpts& opts) override;
  // "error saving auth key: %w"
  [[nodiscard]] Status Save(const Context& ctx, const models::AuthKey& key) override;
  // Sets every field of the key whose keyId matches; "error updating auth key: %w".
  [[nodiscard]] Status Update(const Context& ctx, const models::AuthKey& key) override;

 private:
  Collection collection;
};

[[nodiscard]] std::shared_ptr<AuthRepo> NewAuthRepo(const Database& db);

}  // namespace vantrel::mongodb
