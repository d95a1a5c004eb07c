#pragma once

#include <memory>

#include "models/records.hpp"
#include "pkg/context/context.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/repos/interfaces.hpp"

namespace vantrel::repos {

// The bundle of the chain, made on first use and registered under its
// InternalId; later calls return that bundle without comparing anything else of
// the chain record. A failed creation registers nothing, so the next call tries
// again. Fails with "createChainRepository: %w". Safe for concurrent use: every
// chain gets exactly one bundle; bundles of different chains are made in parallel.
[[nodiscard]] Result<std::shared_ptr<const Repository>> GetRepository(const Context& ctx, const models::Chain& chain);

// Makes a new, unregistered bundle: the chain's MongoDB stores ("error creating
// mongo repos: %w"), then its Redis connection ("error creating chain cache: %w",
// after which the chain's MongoDB client is released). The four stores this
// system does not have stay empty.
[[nodiscard]] Result<std::shared_ptr<const Repository>> createChainRepository(const Context& ctx,
                                                                              const models::Chain& chain);

}  // namespace vantrel::repos
