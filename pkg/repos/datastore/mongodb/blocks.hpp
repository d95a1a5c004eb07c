#pragma once

#include <array>
#include <string_view>

#include "pkg/repos/datastore/mongodb/client.hpp"
#include "pkg/repos/interfaces.hpp"

namespace vantrel::mongodb {

// A block id text read as a block number: an optional "+" or "-" and one or more
// decimal digits (leading zeros allowed). Any other text gives 0; a number outside
// the signed 64-bit range gives the nearest end of the range.
[[nodiscard]] int64_t BlockNumberFromText(std::string_view text);

// The chain's blocks, one collection per level ("lvl1_blocks" ... "lvl5_blocks"),
// each document keyed by its block number. Every level uses the Lvl1Block record.
// Error texts name the level: "error getting lvl1 block: %w", "error getting last
// lvl1 block: %w", "error saving lvl1 block: %w", "error updating lvl1 block: %w",
// "error finding lvl1 blocks: %w", "error decoding lvl1 block: %w", "cursor error: %w".
// Safe for concurrent use.
class BlockRepo : public repos::BlockRepository {
 public:
  explicit BlockRepo(std::array<Collection, 5> collections);

  // The block with the highest number, or none when the level holds no block.
  [[nodiscard]] repos::One<models::Lvl1Block> GetLastLvl1(const Context& ctx) override;
  // The same block with only its _id, header and proof. "error getting last lvl1 block: %w"
  [[nodiscard]] repos::One<models::Lvl1Block> GetLastLvl1Head(const Context& ctx) override;
  [[nodiscard]] repos::One<models::Lvl1Block> GetLvl1(const Context& ctx, std::string_view blockId) override;
  [[nodiscard]] repos::Many<models::Lvl1Block> GetLvl1Many(const Context& ctx,
                                                           const models::GetManyLvl1BlockOpts& opts) override;
  [[nodiscard]] repos::One<models::Lvl1Block> GetLvl2(const Context& ctx, std::string_view blockId) override;
  [[nodiscard]] repos::Many<models::Lvl1Block> GetLvl2Many(const Context& ctx,
                                                           const models::GetManyLvl2BlockOpts& opts) override;
  [[nodiscard]] repos::One<models::Lvl1Block> GetLvl3(const Context& ctx, std::string_view blockId) override;
  [[nodiscard]] repos::Many<models::Lvl1Block> GetLvl3Many(const Context& ctx,
                                                           const models::GetManyLvl3BlockOpts& opts) override;
  [[nodiscard]] repos::One<models::Lvl1Block> GetLvl4(const Context& ctx, std::string_view blockId) override;
  [[nodiscard]] repos::Many<models::Lvl1Block> GetLvl4Many(const Context& ctx,
                                                           const models::GetManyLvl4BlockOpts& opts) override;
  [[nodiscard]] repos::One<models::Lvl1Block> GetLvl5(const Context& ctx, std::string_view blockId) override;
  [[nodiscard]] repos::Many<models::Lvl1Block> GetLvl5Many(const Context& ctx,
                                                           const models::GetManyLvl5BlockOpts& opts) override;
  [[nodiscard]] Status SaveLvl1(const Context& ctx, const models::Lvl1Block& block) override;
  // A unique index on header.prevId of lvl1_blocks.
  [[nodiscard]] Status EnsureOneBlockPerLink(const Context& ctx) override;
  [[nodiscard]] Status SaveLvl2(const Context& ctx, const models::Lvl1Block& block) override;
  [[nodiscard]] Status SaveLvl3(const Context& ctx, const models::Lvl1Block& block) override;
  [[nodiscard]] Status SaveLvl4(const Context& ctx, const models::Lvl1Block& block) override;
  [[nodiscard]] Status SaveLvl5(const Context& ctx, const models::Lvl1Block& block) override;
  [[nodiscard]] Status UpdateLvl1(const Context& ctx, const models::Lvl1Block& block) override;
  [[nodiscard]] Status UpdateLvl2(const Context& ctx, const models::Lvl1Block& block) override;
  [[nodiscard]] Status UpdateLvl3(const Context& ctx, const models::Lvl1Block& block) override;
  [[nodiscard]] Status UpdateLvl4(const Context& ctx, const models::Lvl1Block& block) override;
  [[nodiscard]] Status UpdateLvl5(const Context& ctx, const models::Lvl1Block& block) override;

 private:
  [[nodiscard]] repos::One<models::Lvl1Block> getAt(int level, const Context& ctx, std::string_view blockId) const;
  [[nodiscard]] repos::Many<models::Lvl1Block> getManyAt(int level, const Context& ctx,
                                                         const models::ListWindow& window) const;
  [[nodiscard]] Status saveAt(int level, const Context& ctx, const models::Lvl1Block& block) const;
  [[nodiscard]] Status updateAt(int level, const Context& ctx, const models::Lvl1Block& block) const;
  [[nodiscard]] const Collection& at(int level) const { return collections_[static_cast<size_t>(level - 1)]; }

  // lvl1Collection ... lvl5Collection
  std::array<Collection, 5> collections_;
};

[[nodiscard]] std::shared_ptr<BlockRepo> NewBlockRepo(const Database& db);

}  // namespace vantrel::mongodb
