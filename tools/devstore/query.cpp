/*
 * Parses query and sort documents and evaluates them against BSON documents. Filter::Parse copies
 * the query, and ParseInto walks the copy, handing field conditions to ParseField and calling
 * itself for each clause of $and, $or and $nor. The result is a list of predicates and a list of
 * groups that must all hold, which Matches checks in that order. The operands are iterators into
 * the copied bytes, which nested filters share. ParseSort and SortsBefore do the same for
 * ordering, with SortValue choosing the value that stands for a document.
 */
#include "tools/devstore/query.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace vantrel::devstore {
namespace {

struct OperatorName {
  std::string_view name;
  Filter::Op op;
};
// Maps the names ParseField accepts to their Op. A new entry also needs a case in
// MatchesPredicate, which otherwise answers false for it.
constexpr std::array kOperators = {
    OperatorName{"$eq", Filter::Op::Eq},         OperatorName{"$ne", Filter::Op::Ne},
    OperatorName{"$gt", Filter::Op::Gt},         OperatorName{"$gte", Filter::Op::Gte},
    OperatorName{"$lt", Filter::Op::Lt},         OperatorName{"$lte", Filter::Op::Lte},
    OperatorName{"$in", Filter::Op::In},         OperatorName{"$nin", Filter::Op::Nin},
    OperatorName{"$exists", Filter::Op::Exists},
};

// Operators MongoDB has that this server does not evaluate; named so that the client
// learns what to change instead of seeing a wrong result.
constexpr std::array<std::string_view, 14> kUnsupportedOperators = {
    "$regex", "$not",   "$elemMatch", "$size",      "$type", "$all",        "$mod",
    "$text",  "$where", "$expr",      "$geoWithin", "$near", "$bitsAllSet", "$jsonSchema"};

// Tells {a: {$gt: 1}}, a condition, from {a: {x: 1}}, a document to compare with. Only the first
// key decides, and an empty document counts as a value. So {$gt: 1, x: 2} is read as operators and
// ParseField then refuses `x`.
bool IsOperatorDocument(const bson_iter_t& value) {
  if (bson_iter_type(&value) != BSON_TYPE_DOCUMENT) return false;
  bson_iter_t child;
  if (!bson_iter_recurse(&value, &child) || !bson_iter_next(&child)) return false;
  return bson_iter_key(&child)[0] == '$';
}

// Turns the sign of a CompareElements result, document value first and operand second, into the
// answer for an ordering operator.
bool SatisfiesComparison(Filter::Op op, int comparison) {
  switch (op) {
    case Filter::Op::Gt:
      return comparison > 0;
    case Filter::Op::Gte:
      return comparison >= 0;
    case Filter::Op::Lt:
      return comparison < 0;
    case Filter::Op::Lte:
      return comparison <= 0;
    default:
      return false;
  }
}

// Whether `matches` holds for some value a query on `path` considers. Most paths cross
// no array: then the one value found (or its absence) is all there is to test.
template <typename Predicate>
bool AnyPathValue(const bson_t* doc, const std::string& path, Predicate matches) {
  // `matches` is also called with an empty Element when the path leads to nothing, so predicates
  // have to cope with an absent value; $exists relies on this.
  bool crossedArray = false;
  const Element direct = Lookup(doc, path, &crossedArray);
  if (!crossedArray) return matches(direct);
  bool matched = false;
  // `matched` is overwritten on each call, so returning true has to end the visit; a later value
  // that does not match would otherwise hide the hit.
  VisitPathValues(doc, path, [&](const Element& v) {
    matched = matches(v);
    return matched;
  });
  return matched;
}

bool AnyValueEquals(const bson_t* doc, const std::string& path, const Element& operand) {
  return AnyPathValue(doc, path, [&](const Element& v) { return ElementsEqual(v, operand); });
}

// Tries the candidates one after another, searching the path afresh for each. An empty array gives
// false, so {$in: []} matches no document and {$nin: []} matches every one.
bool AnyValueIn(const bson_t* doc, const std::string& path, const bson_iter_t& array) {
  bson_iter_t candidate;
  if (!bson_iter_recurse(&array, &candidate)) return false;
  while (bson_iter_next(&candidate)) {
    if (AnyValueEquals(doc, path, candidate)) return true;
  }
  return false;
}

}  // namespace

// With neither predicates nor groups, Matches has nothing to fail on and accepts every document.
Filter Filter::All() { return Filter(); }

Outcome<Filter> Filter::Parse(const bson_t* filter) {
  Filter out;
  out.bytes_ = Document::Copy(filter);
  // Parse the owned copy so every operand iterator points into `bytes_`.
  const bson_iter_t root = out.bytes_->Iter();
  if (auto parsed = ParseInto(out, root); !parsed) return std::unexpected(parsed.error());
  return out;
}

// Adds the conditions of one document level to `out`. It works on its own copy of the iterator, so
// the caller's position does not move. For {x: 1, $or: [{a: 1}, {b: 2}]}, `out` gets one predicate
// on `x` and one group with two clauses of one predicate each.
Done Filter::ParseInto(Filter& out, const bson_iter_t& docIter) {
  bson_iter_t it = docIter;
  while (bson_iter_next(&it)) {
    const std::string_view key = KeyOf(it);
    // An empty key is treated as a field name; testing for it first also keeps key[0] from reading
    // an empty view.
    if (key.empty() || key[0] != '$') {
      auto field = ParseField(out, std::string(key), it);
      if (!field) return field;
      continue;
    }
    if (key == "$comment") continue;
    Logic logic;
    if (key == "$and")
      logic = Logic::And;
    else if (key == "$or")
      logic = Logic::Or;
    else if (key == "$nor")
      logic = Logic::Nor;
    else
      return std::unexpected(codes::BadValue(fmt::format("unknown top level operator: {}", key)));
    Group group{logic, {}};
    bson_iter_t clause;
    if (bson_iter_type(&it) != BSON_TYPE_ARRAY || !bson_iter_recurse(&it, &clause)) {
      return std::unexpected(codes::BadValue("$and/$or/$nor must be a nonempty array"));
    }
    while (bson_iter_next(&clause)) {
      bson_iter_t clauseDoc;
      if (bson_iter_type(&clause) != BSON_TYPE_DOCUMENT || !bson_iter_recurse(&clause, &clauseDoc)) {
        return std::unexpected(codes::BadValue("$or/$and/$nor entries need to be full objects"));
      }
      Filter sub;
      // The clause's operands point into the same copied bytes, so the nested filter shares their
      // ownership.
      sub.bytes_ = out.bytes_;
      auto parsed = ParseInto(sub, clauseDoc);
      if (!parsed) return parsed;
      group.clauses.push_back(std::move(sub));
    }
    // Whether the array had entries is known only after the loop. Without this check an empty $and
    // or $nor would accept every document and an empty $or none.
    if (group.clauses.empty()) return std::unexpected(codes::BadValue("$and/$or/$nor must be a nonempty array"));
    out.groups_.push_back(std::move(group));
  }
  return {};
}

// Regular expressions match text in MongoDB; compared as values they would silently
// match nothing, so they are refused.
static Done RefuseRegex(const bson_iter_t& value) {
  // An array is searched one level deep, which covers the lists of $in and $nin. ParseField calls
  // this twice: on the field's whole value, and on each operator's operand, since a regex inside
  // an operator document is not seen by the first call.
  bool found = bson_iter_type(&value) == BSON_TYPE_REGEX;
  bson_iter_t element;
  if (bson_iter_type(&value) == BSON_TYPE_ARRAY && bson_iter_recurse(&value, &element)) {
    while (bson_iter_next(&element)) found = found || bson_iter_type(&element) == BSON_TYPE_REGEX;
  }
  if (found) {
    return std::unexpected(
        codes::BadValue("devstore does not evaluate regular expressions; filter by equality or comparison"));
  }
  return {};
}

// Adds one Eq predicate for a plain value, or one predicate per operator: {a: {$gte: 1, $lt: 5}}
// becomes two predicates on `a`, and both must hold. Each searches the path's values by itself, so
// in an array the two bounds may be met by different elements.
Done Filter::ParseField(Filter& out, std::string path, const bson_iter_t& value) {
  if (auto refused = RefuseRegex(value); !refused) return refused;
  if (!IsOperatorDocument(value)) {
    out.predicates_.push_back({std::move(path), Op::Eq, value});
    return {};
  }
  bson_iter_t op;
  // The result needs no check, because IsOperatorDocument has already stepped into this same
  // value.
  bson_iter_recurse(&value, &op);
  while (bson_iter_next(&op)) {
    const std::string_view name = KeyOf(op);
    const auto known =
        std::find_if(kOperators.begin(), kOperators.end(), [&](const OperatorName& o) { return o.name == name; });
    if (known == kOperators.end()) {
      if (std::find(kUnsupportedOperators.begin(), kUnsupportedOperators.end(), name) != kUnsupportedOperators.end()) {
        return std::unexpected(codes::BadValue(
            fmt::format("devstore does not evaluate the query operator {}; use $eq, $ne, $gt, $gte, $lt, $lte, "
                        "$in, $nin, $exists, $and, $or or $nor",
                        name)));
      }
      return std::unexpected(codes::BadValue(fmt::format("unknown operator: {}", name)));
    }
    if ((known->op == Op::In || known->op == Op::Nin) && bson_iter_type(&op) != BSON_TYPE_ARRAY) {
      return std::unexpected(codes::BadValue(fmt::format("{} needs an array", name)));
    }
    if (auto refused = RefuseRegex(op); !refused) return refused;
    // The path is copied, not moved as above, since the next operator in the document needs it
    // too.
    out.predicates_.push_back({path, known->op, op});
  }
  return {};
}

bool Filter::MatchesPredicate(const Predicate& p, const bson_t* doc) const {
  switch (p.op) {
    case Op::Eq:
      return AnyValueEquals(doc, p.path, p.operand);
    case Op::Ne:
      // Negates the whole search, not the test of each value: $ne holds only if no value on the
      // path equals the operand. Testing "some value differs" would accept an array that contains
      // the operand. $nin works the same way.
      return !AnyValueEquals(doc, p.path, p.operand);
    case Op::In:
      return AnyValueIn(doc, p.path, p.operand);
    case Op::Nin:
      return !AnyValueIn(doc, p.path, p.operand);
    case Op::Exists: {
      const bool present = AnyPathValue(doc, p.path, [](const Element& v) { return v.has_value(); });
      // The operand says which outcome is wanted. For {a: {$exists: false}} and a document without
      // `a`, `present` is false and the operand is not truthy, so they agree and the predicate
      // holds.
      return present == IsTruthy(p.operand);
    }
    case Op::Gt:
    case Op::Gte:
    case Op::Lt:
    case Op::Lte: {
      const Element operand = p.operand;
      const bson_type_t operandType = bson_iter_type(&p.operand);
      // Comparisons stay within one type bracket, except against MinKey / MaxKey.
      const bool anyBracket = operandType == BSON_TYPE_MINKEY || operandType == BSON_TYPE_MAXKEY;
      return AnyPathValue(doc, p.path, [&](const Element& v) {
        // Without this test {a: {$gt: 5}} would also accept strings, which come after numbers in
        // MongoDB's order across types.
        if (!anyBracket && TypeBracket(v) != TypeBracket(operand)) return false;
        return SatisfiesComparison(p.op, CompareElements(v, operand));
      });
    }
  }
  return false;
}

// Stops at the first predicate or group that fails. Predicates go first, so the nested filters run
// only for documents that pass the plain field conditions.
bool Filter::Matches(const bson_t* doc) const {
  for (const auto& p : predicates_) {
    if (!MatchesPredicate(p, doc)) return false;
  }
  // Each clause is matched at most once: matching a group twice would double the work at
  // every level of nested groups.
  const auto clauseMatches = [doc](const Filter& f) { return f.Matches(doc); };
  for (const auto& g : groups_) {
    const bool holds = g.logic == Logic::And  ? std::all_of(g.clauses.begin(), g.clauses.end(), clauseMatches)
                       : g.logic == Logic::Or ? std::any_of(g.clauses.begin(), g.clauses.end(), clauseMatches)
                                              : std::none_of(g.clauses.begin(), g.clauses.end(), clauseMatches);
    if (!holds) return false;
  }
  return true;
}

// Adds each distinct path once, skipping those already in `paths`, and includes paths under $or
// and $nor, so a listed path need not exist in a matching document. The views point at strings
// held by this filter and are valid only while it lives.
void Filter::CollectPaths(std::vector<std::string_view>& paths) const {
  for (const auto& p : predicates_) {
    if (std::find(paths.begin(), paths.end(), p.path) == paths.end()) paths.push_back(p.path);
  }
  for (const auto& g : groups_) {
    for (const Filter& clause : g.clauses) clause.CollectPaths(paths);
  }
}

// Keeps the keys in the order given, which is their priority in SortsBefore. An empty sort
// document yields an empty order, under which no document sorts before another.
Outcome<SortOrder> ParseSort(const bson_t* sort) {
  SortOrder order;
  bson_iter_t it;
  bson_iter_init(&it, sort);
  while (bson_iter_next(&it)) {
    const auto direction = AsInteger(it);
    if (!direction || (*direction != 1 && *direction != -1)) {
      return std::unexpected(
          codes::BadValue(fmt::format("bad sort order for '{}': the ordering must be 1 (for ascending) or -1 (for "
                                      "descending)",
                                      KeyOf(it))));
    }
    if (KeyOf(it).empty() || KeyOf(it)[0] == '$') {
      return std::unexpected(
          codes::BadValue(fmt::format("devstore cannot sort on '{}': sort on document keys only", KeyOf(it))));
    }
    order.push_back({std::string(KeyOf(it)), static_cast<int>(*direction)});
  }
  return order;
}

// Reduces a document to one value per sort key. An array is represented by its smallest element in
// ascending order and its largest in descending order: [3, 1, 2] sorts as 1 or as 3. A missing
// field and an empty array both give no value.
Element SortValue(const bson_t* doc, const SortKey& key) {
  Element value = Lookup(doc, key.path);
  if (!value || bson_iter_type(&*value) != BSON_TYPE_ARRAY) return value;
  bson_iter_t element;
  if (!bson_iter_recurse(&*value, &element)) return std::nullopt;
  Element best;
  bool first = true;
  while (bson_iter_next(&element)) {
    const int c = first ? 0 : CompareElements(element, best);
    // `best` is empty on the first element, so that one is taken without comparing; putting an
    // absent value into the comparison could let it win over real elements.
    if (first || (key.direction > 0 ? c < 0 : c > 0)) best = element;
    first = false;
  }
  return best;
}

// A strict order as std::sort needs: documents equal on all keys give false both ways. With {a: 1,
// b: -1}, a tie on `a` moves on to `b`, where 2 against 1 compares as greater and, being
// descending, puts the first document ahead.
bool SortsBefore(const Document& a, const Document& b, const SortOrder& order) {
  const BsonView va = a.View();
  const BsonView vb = b.View();
  for (const auto& key : order) {
    const int c = CompareElements(SortValue(va.get(), key), SortValue(vb.get(), key));
    if (c != 0) return key.direction > 0 ? c < 0 : c > 0;
  }
  return false;
}

}  // namespace vantrel::devstore
