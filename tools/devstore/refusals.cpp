/*
 * Checks requests for features the store lacks and builds the errors that explain the refusal.
 * Each check reads the command body, a statement or a path, changes nothing, and returns an empty
 * success when there is nothing to refuse. The checks are independent of each other, except that
 * RefuseCreateOptions leaves a collation to RefuseCollation. They only protect a command if they
 * run before it writes.
 */
#include "tools/devstore/refusals.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "tools/devstore/values.hpp"

namespace vantrel::devstore {

Done RefuseTransaction(std::string_view command, const bson_t* body) {
  const bool ends = command == "commitTransaction" || command == "abortTransaction";
  // The mere presence of either field counts, whatever its value, so autocommit: true is refused
  // as well.
  const bool opens = FindField(body, "startTransaction").has_value() || FindField(body, "autocommit").has_value();
  if (!ends && !opens) return {};
  return std::unexpected(codes::IllegalOperation(fmt::format(
      "devstore does not run multi-document transactions, so it refuses '{}', which {}: its writes would not be "
      "atomic; send the commands outside a transaction",
      command, ends ? "ends a transaction" : "runs inside one")));
}

// Passes a missing or null collation, an empty document, and a document whose single field is
// locale: "simple". Anything else is refused, for example { locale: "en" }, or { locale: "simple",
// strength: 1 }, where the second field clears the flag.
Done RefuseCollation(std::string_view command, const bson_t* doc) {
  const Element collation = FindField(doc, "collation");
  if (!collation || bson_iter_type(&*collation) == BSON_TYPE_NULL) return {};
  if (bson_iter_type(&*collation) == BSON_TYPE_DOCUMENT) {
    bson_iter_t field;
    bson_iter_recurse(&*collation, &field);
    bool simple = true;
    int fields = 0;
    while (bson_iter_next(&field)) {
      ++fields;
      // The type test has to come before bson_iter_utf8, which may only be read as text on a
      // string field.
      simple = simple && KeyOf(field) == "locale" && bson_iter_type(&field) == BSON_TYPE_UTF8 &&
               std::string_view(bson_iter_utf8(&field, nullptr)) == "simple";
    }
    // The field count rejects a document that repeats locale, which the flag alone would let
    // through.
    if (simple && fields <= 1) return {};
  }
  return std::unexpected(codes::NotImplemented(fmt::format(
      "devstore compares strings by their bytes only and does not implement the collation {} given to '{}'; "
      "leave collation out or use {{ locale: \"simple\" }}",
      FormatElement(collation), command)));
}

Done RefuseOptions(std::string_view command, const bson_t* doc, std::initializer_list<std::string_view> options) {
  for (std::string_view option : options) {
    const Element value = FindField(doc, option);
    // An option that is present but not truthy asks for nothing, so it passes. The order of the
    // list decides which of several set options the error names.
    if (value && IsTruthy(*value)) {
      return std::unexpected(codes::NotImplemented(
          fmt::format("devstore does not implement the option '{}' of '{}' (given {}); leave it out", option, command,
                      FormatElement(value))));
    }
  }
  return {};
}

namespace {

// Fields any command may carry that do not change what `create` makes.
constexpr std::array<std::string_view, 15> kGenericArguments = {
    "$db",
    "lsid",
    "txnNumber",
    "$readPreference",
    "readConcern",
    "writeConcern",
    "$clusterTime",
    "comment",
    "maxTimeMS",
    "apiVersion",
    "apiStrict",
    "apiDeprecationErrors",
    "$client",
    "$audit",
    "mayBypassWriteBlocking",
};

}  // namespace

// Works as an allow list: a field that is not known to be harmless is refused, so an option nobody
// thought of fails loudly. With { create: "a", capped: false, size: 100 }, capped passes and size
// is refused.
Done RefuseCreateOptions(const bson_t* body) {
  bson_iter_t it;
  bson_iter_init(&it, body);
  bson_iter_next(&it);  // the collection's name
  while (bson_iter_next(&it)) {
    const std::string_view option = KeyOf(it);
    if (std::find(kGenericArguments.begin(), kGenericArguments.end(), option) != kGenericArguments.end()) continue;
    if (option == "capped" && !IsTruthy(it)) continue;
    if (option == "collation") {
      // RefuseCollation finds the field by name itself, so it gets the whole body and not the
      // iterator.
      if (auto binary = RefuseCollation("create", body); !binary) return binary;
      continue;
    }
    return std::unexpected(codes::NotImplemented(fmt::format(
        "devstore does not implement the option '{}' of 'create' (given {}): it makes plain collections only, "
        "without views, capped sizes, validators or other options; nothing was created",
        option, FormatElement(it))));
  }
  return {};
}

Done RefuseArrayFilters(std::string_view command, const bson_t* statement) {
  const Element filters = FindField(statement, "arrayFilters");
  if (!filters || bson_iter_type(&*filters) == BSON_TYPE_NULL) return {};
  bson_iter_t element;
  // If the first step into the array finds no element, the list is empty and passes. A value that
  // is not an array falls through to the error.
  if (bson_iter_type(&*filters) == BSON_TYPE_ARRAY && bson_iter_recurse(&*filters, &element) &&
      !bson_iter_next(&element)) {
    return {};
  }
  return std::unexpected(codes::NotImplemented(fmt::format(
      "devstore does not implement arrayFilters (given {} to '{}') nor the positional operators $[<identifier>], "
      "$[] and $; read the document and $set the whole array or the element by its index",
      FormatElement(filters), command)));
}

// Looks at each dot-separated part in turn. For "a.$[].b" the parts are "a" and then "$[]", which
// is refused as a positional operator. "a.$price" fails with the other error, since it is merely a
// name that cannot be stored.
Done RefuseDollarPathPart(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    // With no further dot, find returns npos and min turns that into the path's end. The last part
    // is then checked, and start moves past the end, which stops the loop.
    const std::size_t dot = std::min(path.find('.', start), path.size());
    const std::string_view part = path.substr(start, dot - start);
    if (part.starts_with('$')) {
      if (part == "$" || (part.starts_with("$[") && part.ends_with(']'))) {
        return std::unexpected(codes::NotImplemented(fmt::format(
            "devstore does not implement the positional update operator '{}' in the path '{}' (nor $, $[] or "
            "arrayFilters); read the document and $set the whole array or the element by its index",
            part, path)));
      }
      return std::unexpected(codes::DollarPrefixedFieldName(
          fmt::format("The dollar ($) prefixed field '{}' in '{}' is not valid for storage.", part, path)));
    }
    start = dot + 1;
  }
  return {};
}

// Only builds the error; measuring the depth is left to the caller.
CommandError NestingTooDeep(int maxLevels) {
  return codes::Overflow(fmt::format(
      "BSONObj exceeds maximum nested object depth: devstore takes documents nested at most {} levels deep; the "
      "request was not run",
      maxLevels));
}

}  // namespace vantrel::devstore
