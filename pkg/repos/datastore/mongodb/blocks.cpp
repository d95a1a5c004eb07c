/*
 * Stores blocks of five levels in five collections that share one record type, one codec and one
 * set of private helpers. The public per-level methods only pass their level number on; that
 * number picks the collection through at() and also goes into the error text. Documents are keyed
 * by a numeric _id, so a block id that arrives as text goes through BlockNumberFromText before a
 * lookup. Writes encode the block first and touch the collection only when that succeeded.
 */
#include "pkg/repos/datastore/mongodb/blocks.hpp"

#include <bson/bson.h>
#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "pkg/repos/datastore/mongodb/codec.hpp"
#include "pkg/repos/datastore/mongodb/list_read.hpp"

namespace vantrel::mongodb {

// Strips one sign, checks that only digits remain, reads them unsigned and applies the sign last.
// So "-007" gives -7, "12a" gives 0, and "9223372036854775808" gives 9223372036854775807.
int64_t BlockNumberFromText(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches a lone "+" or "-" as well as empty text.
  if (text.empty()) return 0;
  // A second sign, a space or a decimal point ends here with 0. After this loop the text is all
  // digits, so the only way from_chars can still fail is a number too large for 64 bits.
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  // Read the digits as a magnitude, so that "-9223372036854775808" is in range.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative side reaches one further than the positive: 9223372036854775808 is in range after
  // a minus sign but is clamped without one.
  if (ec == std::errc::result_out_of_range || end != text.data() + text.size() ||
      magnitude > kMaxPositive + (negative ? 1 : 0)) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  // The lowest value is returned directly because its magnitude has no positive int64_t
  // counterpart, so it cannot be produced by negating one. Every smaller magnitude can be cast and
  // then negated.
  if (negative)
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

namespace {

// The order is part of the contract: at() finds level n at index n - 1, so swapping two names
// would send reads and writes to the wrong level without any error.
std::array<Collection, 5> blockCollections(const Database& db) {
  return {db.GetCollection("lvl1_blocks"), db.GetCollection("lvl2_blocks"), db.GetCollection("lvl3_blocks"),
          db.GetCollection("lvl4_blocks"), db.GetCollection("lvl5_blocks")};
}

}  // namespace

std::shared_ptr<BlockRepo> NewBlockRepo(const Database& db) {
  return std::make_shared<BlockRepo>(blockCollections(db));
}

BlockRepo::BlockRepo(std::array<Collection, 5> collections) : collections_(std::move(collections)) {}

// Sorted on the numeric _id: the decimal text of header.blockId would put
// "99999999" above "100000000" once block numbers reach nine digits.
repos::One<models::Lvl1Block> BlockRepo::GetLastLvl1(const Context& ctx) {
  FindOptions options;
  // Descending order with FindOne yields the highest number; the empty filter lets every block of
  // the level compete.
  options.Sort = SortOn("_id", -1);
  return detail::ReadOne<models::Lvl1Block>(at(1).FindOne(ctx, Document(), options), DecodeLvl1Block,
                                            "error getting last lvl1 block");
}

repos::One<models::Lvl1Block> BlockRepo::GetLastLvl1Head(const Context& ctx) {
  FindOptions options;
  options.Sort = SortOn("_id", -1);
  // Inclusion projection: MongoDB returns the listed fields plus _id, which it adds unless told
  // otherwise. The same decoder then runs on this reduced document, so it has to accept a block
  // whose other fields are absent.
  Document projection;
  BSON_APPEND_INT32(projection.Raw(), "header", 1);
  BSON_APPEND_INT32(projection.Raw(), "proof", 1);
  options.Projection = std::move(projection);
  return detail::ReadOne<models::Lvl1Block>(at(1).FindOne(ctx, Document(), options), DecodeLvl1Block,
                                            "error getting last lvl1 block");
}

// Comparing numbers means "7", "+7" and "007" all find the same block, and text that is not a
// number looks up _id 0. The level must be 1 to 5, as for the other helpers, because at() uses
// level - 1 as an array index.
repos::One<models::Lvl1Block> BlockRepo::getAt(int level, const Context& ctx, std::string_view blockId) const {
  return detail::ReadOne<models::Lvl1Block>(at(level).FindOne(ctx, Equal("_id", BlockNumberFromText(blockId))),
                                            DecodeLvl1Block, fmt::format("error getting lvl{} block", level));
}

// The option types of all five levels are accepted as a ListWindow, so paging works the same on
// each. The filter is empty: only Limit and Page decide which blocks come back.
repos::Many<models::Lvl1Block> BlockRepo::getManyAt(int level, const Context& ctx,
                                                    const models::ListWindow& window) const {
  std::string findText = fmt::format("error finding lvl{} blocks", level);
  std::string decodeText = fmt::format("error decoding lvl{} block", level);
  return detail::ReadList<models::Lvl1Block>(ctx, at(level), Document(), detail::WindowOf(window.Limit, window.Page),
                                             DecodeLvl1Block, {findText, decodeText});
}

// Encoding and insert failures share one prefix, so the wrapped error after it is what tells them
// apart.
Status BlockRepo::saveAt(int level, const Context& ctx, const models::Lvl1Block& block) const {
  std::string prefix = fmt::format("error saving lvl{} block", level);
  auto doc = EncodeLvl1Block(block);
  if (!doc) return Fail(Wrap(prefix, doc.error()));
  // A block's texts are the encoder's renderings of stored transactions; scanning its up
  // to 16 MiB again was the largest part of the driver's work on the insert.
  if (auto s = at(level).InsertOne(ctx, *doc, Collection::DriverScan::Skip); !s) return Fail(Wrap(prefix, s.error()));
  return {};
}

// Targets the document whose _id equals block.Id and sets the fields of the freshly encoded block
// on it. The filter is built after encoding on purpose, since the cast to a signed number relies
// on the encoder having accepted the Id.
Status BlockRepo::updateAt(int level, const Context& ctx, const models::Lvl1Block& block) const {
  std::string prefix = fmt::format("error updating lvl{} block", level);
  auto doc = EncodeLvl1Block(block);
  if (!doc) return Fail(Wrap(prefix, doc.error()));
  // Encoding succeeded, so the number fits the signed range.
  Document filter = Equal("_id", static_cast<int64_t>(block.Id));
  if (auto s = at(level).UpdateOne(ctx, filter, SetAll(*doc)); !s) return Fail(Wrap(prefix, s.error()));
  return {};
}

repos::One<models::Lvl1Block> BlockRepo::GetLvl1(const Context& ctx, std::string_view id) { return getAt(1, ctx, id); }
repos::One<models::Lvl1Block> BlockRepo::GetLvl2(const Context& ctx, std::string_view id) { return getAt(2, ctx, id); }
repos::One<models::Lvl1Block> BlockRepo::GetLvl3(const Context& ctx, std::string_view id) { return getAt(3, ctx, id); }
repos::One<models::Lvl1Block> BlockRepo::GetLvl4(const Context& ctx, std::string_view id) { return getAt(4, ctx, id); }
repos::One<models::Lvl1Block> BlockRepo::GetLvl5(const Context& ctx, std::string_view id) { return getAt(5, ctx, id); }

repos::Many<models::Lvl1Block> BlockRepo::GetLvl1Many(const Context& ctx, const models::GetManyLvl1BlockOpts& o) {
  return getManyAt(1, ctx, o);
}
repos::Many<models::Lvl1Block> BlockRepo::GetLvl2Many(const Context& ctx, const models::GetManyLvl2BlockOpts& o) {
  return getManyAt(2, ctx, o);
}
repos::Many<models::Lvl1Block> BlockRepo::GetLvl3Many(const Context& ctx, const models::GetManyLvl3BlockOpts& o) {
  return getManyAt(3, ctx, o);
}
repos::Many<models::Lvl1Block> BlockRepo::GetLvl4Many(const Context& ctx, const models::GetManyLvl4BlockOpts& o) {
  return getManyAt(4, ctx, o);
}
repos::Many<models::Lvl1Block> BlockRepo::GetLvl5Many(const Context& ctx, const models::GetManyLvl5BlockOpts& o) {
  return getManyAt(5, ctx, o);
}

Status BlockRepo::SaveLvl1(const Context& ctx, const models::Lvl1Block& b) { return saveAt(1, ctx, b); }

// With the unique index in place MongoDB refuses a second level 1 block with the same
// header.prevId, so two blocks cannot both follow one predecessor; the later SaveLvl1 fails
// instead. Creating the index fails when the collection already holds such duplicates. The other
// levels get no such index here.
Status BlockRepo::EnsureOneBlockPerLink(const Context& ctx) {
  if (auto made = at(1).CreateIndex(ctx, "header.prevId", /*unique=*/true); !made) {
    return Fail(Wrap("error creating the unique index on lvl1_blocks.header.prevId", made.error()));
  }
  return {};
}
Status BlockRepo::SaveLvl2(const Context& ctx, const models::Lvl1Block& b) { return saveAt(2, ctx, b); }
Status BlockRepo::SaveLvl3(const Context& ctx, const models::Lvl1Block& b) { return saveAt(3, ctx, b); }
Status BlockRepo::SaveLvl4(const Context& ctx, const models::Lvl1Block& b) { return saveAt(4, ctx, b); }
Status BlockRepo::SaveLvl5(const Context& ctx, const models::Lvl1Block& b) { return saveAt(5, ctx, b); }

Status BlockRepo::UpdateLvl1(const Context& ctx, const models::Lvl1Block& b) { return updateAt(1, ctx, b); }
Status BlockRepo::UpdateLvl2(const Context& ctx, const models::Lvl1Block& b) { return updateAt(2, ctx, b); }
Status BlockRepo::UpdateLvl3(const Context& ctx, const models::Lvl1Block& b) { return updateAt(3, ctx, b); }
Status BlockRepo::UpdateLvl4(const Context& ctx, const models::Lvl1Block& b) { return updateAt(4, ctx, b); }
Status BlockRepo::UpdateLvl5(const Context& ctx, const models::Lvl1Block& b) { return updateAt(5, ctx, b); }

}  // namespace vantrel::mongodb
