/*
 * Turns the specification of a $group stage into a function that folds documents into groups.
 * Parsing happens once, up front, so an unsupported or malformed stage is refused before any
 * document is read. The returned function evaluates the _id of each document, finds or creates its
 * Group and lets Accumulate update that group's states; AppendResult writes the states out once
 * the input is used up. States and accumulators are matched by position, so the two lists must
 * keep the same order and length.
 */
#include "tools/devstore/group_stage.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tools/devstore/values.hpp"

namespace vantrel::devstore {
namespace {

// For input that MongoDB would accept but this stage does not support; malformed input gets
// BadValue, TypeMismatch or FailedToParse instead. `what` completes the sentence.
CommandError NotRun(std::string_view what) {
  return codes::NotImplemented(fmt::format(
      "devstore runs $group with field paths and constants only (accumulators $sum, $avg, $count, $min, $max, "
      "$first, $last, $push); it does not implement {}",
      what));
}

// A value of a group's _id or of an accumulator's argument: a field path, a constant, or
// (for _id) a document of those.
class Expression {
 public:
  // Yields one of three forms that Evaluate tells apart: a non-empty path_, document_ set, or
  // otherwise constant_. A string without a leading '$' falls through to the constant, as numbers
  // and null do. Operators are looked for before allowDocument is applied, so {$sum: {$add:
  // [...]}} is refused by the name $add.
  static Outcome<Expression> Parse(const bson_iter_t& it, bool allowDocument) {
    Expression e;
    const bson_type_t type = bson_iter_type(&it);
    if (type == BSON_TYPE_UTF8) {
      std::uint32_t length = 0;
      const char* text = bson_iter_utf8(&it, &length);
      const std::string_view value(text, length);
      // Tested before the single '$', which would match "$$ROOT" too and make it a path.
      if (value.starts_with("$$")) return std::unexpected(NotRun(fmt::format("variables ('{}')", value)));
      if (value.starts_with('$')) {
        e.path_ = std::string(value.substr(1));
        // "$a.b" is kept as "a.b"; "$", "$a..b" and "$a." are refused. A real path is therefore
        // never empty, which Evaluate relies on to recognise one.
        if (e.path_.empty() || e.path_.find("..") != std::string::npos || e.path_.back() == '.') {
          return std::unexpected(codes::BadValue(fmt::format("'{}' is not a valid field path", value)));
        }
        return e;
      }
    } else if (type == BSON_TYPE_ARRAY) {
      return std::unexpected(NotRun("array expressions"));
    } else if (type == BSON_TYPE_DOCUMENT) {
      bson_iter_t field;
      bson_iter_recurse(&it, &field);
      while (bson_iter_next(&field)) {
        if (KeyOf(field).starts_with('$')) {
          return std::unexpected(NotRun(fmt::format("the expression operator '{}'", KeyOf(field))));
        }
        if (!allowDocument) return std::unexpected(NotRun("documents as accumulator arguments"));
        auto part = Parse(field, true);
        if (!part) return std::unexpected(part.error());
        e.fields_.emplace_back(std::string(KeyOf(field)), std::move(*part));
      }
      // Set for a document without fields as well, so that {} evaluates to an empty document and
      // not to constant_.
      e.document_ = true;
      return e;
    }
    e.constant_ = OwnedValue(it);
    return e;
  }

  // The value for `doc`; nullopt when a field path finds nothing.
  [[nodiscard]] Outcome<std::optional<OwnedValue>> Evaluate(const bson_t* doc) const {
    if (!path_.empty()) {
      bool crossedArray = false;
      const Element found = Lookup(doc, path_, &crossedArray);
      // Comes before the missing case, because a path that crossed an array and found nothing
      // would otherwise pass for an absent field. A result that is itself an array is let through.
      if (crossedArray && !(found && bson_iter_type(&*found) == BSON_TYPE_ARRAY)) {
        return std::unexpected(NotRun(fmt::format("field paths through arrays ('${}')", path_)));
      }
      if (!found) return std::optional<OwnedValue>();
      return std::optional<OwnedValue>(OwnedValue(found));
    }
    if (!document_) return std::optional<OwnedValue>(constant_);
    // An OwnedValue is made from an element, so the document is built as the only field of a
    // wrapper and an iterator is then placed on that field.
    BsonPtr wrapper = NewBson();
    bson_t inner;
    bson_append_document_begin(wrapper.get(), "", 0, &inner);
    for (const auto& [name, part] : fields_) {
      auto value = part.Evaluate(doc);
      if (!value) return std::unexpected(value.error());
      // A part that finds nothing is left out: {a: "$x", b: "$y"} over {x: 1} gives {a: 1}.
      if (*value) AppendElement(&inner, name, (*value)->Get());
    }
    bson_append_document_end(wrapper.get(), &inner);
    bson_iter_t it;
    bson_iter_init(&it, wrapper.get());
    bson_iter_next(&it);
    return std::optional<OwnedValue>(OwnedValue(Element(it)));
  }

 private:
  std::string path_;
  OwnedValue constant_;
  bool document_ = false;
  std::vector<std::pair<std::string, Expression>> fields_;
};

enum class Op { Sum, Avg, Count, Min, Max, First, Last, Push };

struct Accumulator {
  std::string name;
  Op op;
  std::optional<Expression> argument;  // none for $count
};

Outcome<Accumulator> ParseAccumulator(const bson_iter_t& it) {
  const std::string name(KeyOf(it));
  bson_iter_t operand;
  if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT || !bson_iter_recurse(&it, &operand) || !bson_iter_next(&operand)) {
    return std::unexpected(codes::TypeMismatch(fmt::format("The field '{}' must be an accumulator object", name)));
  }
  const std::string_view op = KeyOf(operand);
  static const std::map<std::string_view, Op> kOps = {
      {"$sum", Op::Sum}, {"$avg", Op::Avg},     {"$count", Op::Count}, {"$min", Op::Min},
      {"$max", Op::Max}, {"$first", Op::First}, {"$last", Op::Last},   {"$push", Op::Push},
  };
  const auto found = kOps.find(op);
  if (found == kOps.end()) return std::unexpected(NotRun(fmt::format("the accumulator '{}'", op)));
  Accumulator accumulator{name, found->second, std::nullopt};
  if (accumulator.op == Op::Count) {
    bson_iter_t inside;
    // Only {$count: {}} passes, so finding a field inside the operand is the error case.
    if (bson_iter_type(&operand) != BSON_TYPE_DOCUMENT || !bson_iter_recurse(&operand, &inside) ||
        bson_iter_next(&inside)) {
      return std::unexpected(codes::BadValue("$count takes no arguments, i.e. $count:{}"));
    }
  } else {
    auto argument = Expression::Parse(operand, false);
    if (!argument) return std::unexpected(argument.error());
    accumulator.argument = std::move(*argument);
  }
  // Moves the iterator off the operand, so it has to follow the parsing above. {$sum: "$a", $avg:
  // "$b"} has a second field and is refused.
  if (bson_iter_next(&operand)) {
    return std::unexpected(codes::FailedToParse(fmt::format("The field '{}' must specify one accumulator", name)));
  }
  return accumulator;
}

// A running $sum or $avg: integers are added exactly while they fit, as the server does.
struct NumericTotal {
  // The total is integer + real at all times: integer holds the exact part, real the doubles and,
  // after an overflow, the integers too.
  std::int64_t integer = 0;
  double real = 0;
  bool anyDouble = false;
  // Keeps a sum a long even where it would fit an int: int64 1 plus int32 2 gives int64 3.
  bool anyLong = false;
  bool overflowed = false;
  // Numbers added so far, the divisor of $avg. $count does not use it but counts in integer.
  std::int64_t count = 0;

  Done Add(const OwnedValue& value) {
    const Element e = value.Get();
    const bson_type_t type = bson_iter_type(&*e);
    if (type == BSON_TYPE_DECIMAL128) return std::unexpected(NotRun("$sum and $avg over decimal values"));
    if (!IsNumber(type)) return {};  // other types are ignored
    ++count;
    if (type == BSON_TYPE_DOUBLE) {
      anyDouble = true;
      real += bson_iter_double(&*e);
      return {};
    }
    const std::int64_t v = type == BSON_TYPE_INT64 ? bson_iter_int64(&*e) : bson_iter_int32(&*e);
    anyLong = anyLong || type == BSON_TYPE_INT64;
    if (!overflowed) {
      std::int64_t next = 0;
      // The sum goes to next, so on overflow integer still holds the last exact total, which moves
      // into real once. Later integers go straight to real.
      if (!__builtin_add_overflow(integer, v, &next)) {
        integer = next;
        return {};
      }
      // Past the range of a long the sum goes on as a double, as the server's does.
      overflowed = true;
      real += static_cast<double>(integer);
      integer = 0;
    }
    real += static_cast<double>(v);
    return {};
  }
  // Any double or an overflow gives a double, any long or a total outside int32 an int64, and the
  // rest an int32. The int32 values 2147483647 and 1 give int64 2147483648; with nothing added the
  // result is int32 0.
  void AppendSum(bson_t* out, std::string_view key) const {
    const int k = static_cast<int>(key.size());
    if (anyDouble || overflowed) {
      bson_append_double(out, key.data(), k, real + static_cast<double>(integer));
    } else if (anyLong || integer > std::numeric_limits<std::int32_t>::max() ||
               integer < std::numeric_limits<std::int32_t>::min()) {
      bson_append_int64(out, key.data(), k, integer);
    } else {
      bson_append_int32(out, key.data(), k, static_cast<std::int32_t>(integer));
    }
  }
  void AppendAverage(bson_t* out, std::string_view key) const {
    const int k = static_cast<int>(key.size());
    // Without numbers the average is null, which also keeps the division below from having a zero
    // divisor. The values 1, 2 and 1.5 leave integer 3, real 1.5 and count 3, hence 1.5.
    if (count == 0) {
      bson_append_null(out, key.data(), k);
      return;
    }
    bson_append_double(out, key.data(), k, (real + static_cast<double>(integer)) / static_cast<double>(count));
  }
};

struct AccumulatorState {
  NumericTotal total;
  std::optional<OwnedValue> value;  // $min, $max, $first, $last
  // Read by $first only, which cannot tell from an empty value whether a document has already come
  // by.
  bool seen = false;
  std::vector<OwnedValue> pushed;
};

struct Group {
  OwnedValue key;
  std::vector<AccumulatorState> states;
};

struct KeyOrder {
  bool operator()(const OwnedValue& a, const OwnedValue& b) const { return CompareOwned(a, b) < 0; }
};

Done Accumulate(const Accumulator& accumulator, AccumulatorState& state, const bson_t* doc) {
  // Stays empty for $count, which has no argument, and for a path that finds nothing.
  std::optional<OwnedValue> value;
  if (accumulator.argument) {
    auto evaluated = accumulator.argument->Evaluate(doc);
    if (!evaluated) return std::unexpected(evaluated.error());
    value = std::move(*evaluated);
  }
  const Element element = value ? value->Get() : Element();
  const bool isNull = !element || bson_iter_type(&*element) == BSON_TYPE_NULL;
  switch (accumulator.op) {
    case Op::Count:
      ++state.total.integer;
      break;
    case Op::Sum:
    case Op::Avg:
      if (value) return state.total.Add(*value);
      break;
    case Op::Min:
    case Op::Max:
      // Missing and null values are passed over.
      if (!isNull && (!state.value || (accumulator.op == Op::Min ? CompareOwned(*value, *state.value) < 0
                                                                 : CompareOwned(*value, *state.value) > 0))) {
        // The comparisons are strict, so of equal values the earliest stays.
        state.value = std::move(value);
      }
      break;
    case Op::First:
      // The first document decides even when it lacks the field: value stays empty and seen stops
      // later documents from filling it.
      if (!state.seen) state.value = std::move(value);
      break;
    case Op::Last:
      // A last document without the field clears what an earlier one left.
      state.value = std::move(value);
      break;
    case Op::Push:
      // A missing field adds nothing, whereas an explicit null is pushed.
      if (value) state.pushed.push_back(std::move(*value));
      break;
  }
  state.seen = true;
  return {};
}

void AppendResult(bson_t* out, const Accumulator& accumulator, const AccumulatorState& state) {
  const std::string& key = accumulator.name;
  switch (accumulator.op) {
    case Op::Count:
    case Op::Sum:
      state.total.AppendSum(out, key);
      break;
    case Op::Avg:
      state.total.AppendAverage(out, key);
      break;
    case Op::Min:
    case Op::Max:
    case Op::First:
    case Op::Last:
      AppendElement(out, key, state.value ? state.value->Get() : Element());
      break;
    case Op::Push: {
      bson_t array;
      bson_append_array_begin(out, key.data(), static_cast<int>(key.size()), &array);
      for (std::size_t i = 0; i < state.pushed.size(); ++i)
        AppendElement(&array, std::to_string(i), state.pushed[i].Get());
      bson_append_array_end(out, &array);
      break;
    }
  }
}

}  // namespace

Outcome<Stage> GroupStage(const DocSpan& group) {
  const BsonView view = group.View();
  bson_iter_t it;
  bson_iter_init(&it, view.get());
  std::optional<Expression> id;
  // Shared, so that copies of the returned std::function refer to one list and do not duplicate
  // it.
  auto accumulators = std::make_shared<std::vector<Accumulator>>();
  while (bson_iter_next(&it)) {
    if (KeyOf(it) == "_id") {
      auto parsed = Expression::Parse(it, true);
      if (!parsed) return std::unexpected(parsed.error());
      id = std::move(*parsed);
      continue;
    }
    if (KeyOf(it).find('.') != std::string_view::npos) {
      return std::unexpected(
          CommandError{40235, "Location40235", fmt::format("The field name '{}' cannot contain '.'", KeyOf(it))});
    }
    auto accumulator = ParseAccumulator(it);
    if (!accumulator) return std::unexpected(accumulator.error());
    accumulators->push_back(std::move(*accumulator));
  }
  // Only an absent _id is refused; {_id: null} is a constant and puts all documents into one
  // group.
  if (!id) return std::unexpected(CommandError{15955, "Location15955", "a $group stage must include an _id"});
  return Stage([id = std::move(*id), accumulators](std::vector<DocPtr> docs) -> Outcome<std::vector<DocPtr>> {
    // groups keeps the order of arrival, which the sorted index alone would lose. The keys B, A, B
    // leave groups [B, A] and index {A: 1, B: 0}.
    std::vector<Group> groups;
    std::map<OwnedValue, std::size_t, KeyOrder> index;
    for (const DocPtr& doc : docs) {
      const BsonView d = doc->View();
      auto key = id.Evaluate(d.get());
      if (!key) return std::unexpected(key.error());
      OwnedValue k = key->value_or(OwnedValue());  // a missing _id groups as null
      // groups.size() is the position a new group is about to get, so this must precede the
      // push_back. For a known key nothing is inserted and `at` points to the existing entry.
      auto [at, added] = index.try_emplace(k, groups.size());
      if (added) groups.push_back({std::move(k), std::vector<AccumulatorState>(accumulators->size())});
      // Bound after the push_back, which may reallocate groups and would invalidate an earlier
      // reference.
      Group& g = groups[at->second];
      for (std::size_t i = 0; i < accumulators->size(); ++i) {
        if (auto done = Accumulate((*accumulators)[i], g.states[i], d.get()); !done)
          return std::unexpected(done.error());
      }
    }
    std::vector<DocPtr> out;
    out.reserve(groups.size());
    for (const Group& g : groups) {
      BsonPtr result = NewBson();
      AppendElement(result.get(), "_id", g.key.Get());
      for (std::size_t i = 0; i < accumulators->size(); ++i)
        AppendResult(result.get(), (*accumulators)[i], g.states[i]);
      out.push_back(Document::Copy(result.get()));
    }
    return out;
  });
}

}  // namespace vantrel::devstore
