/*
 * Finds, compares, formats and stores single BSON values. Lookups first walk the raw bytes (WalkTo
 * over RawElements) and turn to libbson's iterators when that walk cannot tell. Comparison ranks
 * two values by type bracket, then by content, and containers recurse back through
 * CompareElements. OwnedValue keeps one value as the bytes of a small document plus a summary of
 * it, which lets CompareOwned settle common types without building an iterator. Both comparison
 * routes share the same number and byte helpers, so a change of order in one has to hold in the
 * other.
 */
#include "tools/devstore/values.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vantrel::devstore {
namespace {

// Sort ranks of the type groups, lowest first. The comparisons here use just their relative order,
// so the gaps between them carry no meaning.
constexpr int kBracketMinKey = -1;
constexpr int kBracketUndefined = 0;
constexpr int kBracketNull = 5;
constexpr int kBracketNumber = 10;
constexpr int kBracketString = 15;
constexpr int kBracketObject = 20;
constexpr int kBracketArray = 25;
constexpr int kBracketBinary = 30;
constexpr int kBracketObjectId = 35;
constexpr int kBracketBool = 40;
constexpr int kBracketDate = 45;
constexpr int kBracketTimestamp = 47;
constexpr int kBracketRegex = 50;
constexpr int kBracketDbPointer = 55;
constexpr int kBracketCode = 60;
constexpr int kBracketCodeWithScope = 65;
constexpr int kBracketMaxKey = 127;

// Reduces a difference to -1, 0 or 1, since memcmp and strcmp promise no more than the sign of
// their result.
int Sign(auto diff) { return diff < 0 ? -1 : (diff > 0 ? 1 : 0); }

// Orders by the bytes both sides have, then the shorter first: "ab" against "abc" ties on two
// bytes, and 2 - 3 gives -1.
int CompareBytes(const void* a, std::size_t aLen, const void* b, std::size_t bLen) {
  const int c = std::memcmp(a, b, std::min(aLen, bLen));
  if (c != 0) return Sign(c);
  return Sign(static_cast<long long>(aLen) - static_cast<long long>(bLen));
}

// A numeric value in one of two forms: `isInteger` says which of the other two fields holds it.
// Integers stay 64-bit so that large ones are not rounded to a double before they are compared.
struct Number {
  bool isInteger;
  std::int64_t integer;
  double real;
};

Number ReadNumber(const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
      return {true, bson_iter_int32(&it), 0};
    case BSON_TYPE_INT64:
      return {true, bson_iter_int64(&it), 0};
    case BSON_TYPE_DOUBLE:
      return {false, 0, bson_iter_double(&it)};
    // A decimal is read through its text and compared from then on as a double. strtod also
    // accepts the NaN and Infinity spellings.
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(&it, &dec);
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, text);
      return {false, 0, std::strtod(text, nullptr)};
    }
    // Not reached from CompareNumbers, which runs for the number bracket alone, and that holds
    // just the four types above.
    default:
      return {true, 0, 0};
  }
}

// NaN sorts below every other number and equals itself.
int CompareDoubles(double a, double b) {
  const bool aNan = std::isnan(a);
  const bool bNan = std::isnan(b);
  if (aNan || bNan) return aNan && bNan ? 0 : (aNan ? -1 : 1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Exact comparison of an integer with a double, without rounding the integer.
int CompareIntegerToDouble(std::int64_t l, double d) {
  // Any integer is above NaN, in line with CompareDoubles.
  if (std::isnan(d)) return 1;
  constexpr double kTwo63 = 9223372036854775808.0;
  // The range checks must come before the cast below, because converting a double outside the
  // int64 range is undefined. 2^63 is one past the largest int64, hence >=, while -2^63 is itself
  // a valid int64, hence the strict <.
  if (d >= kTwo63) return -1;
  if (d < -kTwo63) return 1;
  // The cast drops the fraction towards zero, so the fraction decides when the whole parts tie.
  // For -2 against -2.5 both wholes are -2 and the fraction is -0.5, which makes the integer the
  // greater one.
  const auto whole = static_cast<std::int64_t>(d);
  if (l != whole) return l < whole ? -1 : 1;
  const double fraction = d - static_cast<double>(whole);
  return fraction > 0 ? -1 : (fraction < 0 ? 1 : 0);
}

// Two integers or two doubles compare directly; a mixed pair goes through the exact
// integer-to-double comparison.
int CompareNumbers(const bson_iter_t& a, const bson_iter_t& b) {
  const Number x = ReadNumber(a);
  const Number y = ReadNumber(b);
  if (x.isInteger && y.isInteger) return Sign(x.integer < y.integer ? -1 : (x.integer > y.integer ? 1 : 0));
  if (!x.isInteger && !y.isInteger) return CompareDoubles(x.real, y.real);
  if (x.isInteger) return CompareIntegerToDouble(x.integer, y.real);
  // The operands are swapped here, so the result is negated to restore their order.
  return -CompareIntegerToDouble(y.integer, x.real);
}

// The text of a string, symbol or code value as a view into the iterator's own bytes; an empty
// view for other types. The length comes from BSON, so zero bytes inside the text are kept.
std::string_view StringOf(const bson_iter_t& it) {
  std::uint32_t len = 0;
  const char* s = nullptr;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_UTF8:
      s = bson_iter_utf8(&it, &len);
      break;
    case BSON_TYPE_SYMBOL:
      s = bson_iter_symbol(&it, &len);
      break;
    case BSON_TYPE_CODE:
      s = bson_iter_code(&it, &len);
      break;
    case BSON_TYPE_CODEWSCOPE: {
      const std::uint8_t* scope = nullptr;
      std::uint32_t scopeLen = 0;
      s = bson_iter_codewscope(&it, &len, &scopeLen, &scope);
      break;
    }
    default:
      break;
  }
  return s ? std::string_view(s, len) : std::string_view();
}

// Compares element by element in stored order, so the order of fields matters. For each pair the
// type bracket decides first, then the key (objects only), then the value: {a: "x"} sorts after
// {b: 1}, because string (15) outranks number (10) before the keys are looked at.
int CompareContainers(const bson_iter_t& a, const bson_iter_t& b, bool compareKeys) {
  bson_iter_t x;
  bson_iter_t y;
  if (!bson_iter_recurse(&a, &x) || !bson_iter_recurse(&b, &y)) return 0;
  while (true) {
    const bool moreX = bson_iter_next(&x);
    const bool moreY = bson_iter_next(&y);
    // When one side runs out first, it is the lesser: [1] sorts before [1, 2].
    if (!moreX || !moreY) return moreX == moreY ? 0 : (moreX ? 1 : -1);
    const int bracket = Sign(TypeBracket(bson_iter_type(&x)) - TypeBracket(bson_iter_type(&y)));
    if (bracket != 0) return bracket;
    if (compareKeys) {
      const int keys = KeyOf(x).compare(KeyOf(y));
      if (keys != 0) return Sign(keys);
    }
    const int values = CompareElements(x, y);
    if (values != 0) return values;
  }
}

// Both values must already be known to lie in `bracket`. Their exact types may still differ, such
// as an int32 and a double, or a string and a symbol.
int CompareSameBracket(const bson_iter_t& a, const bson_iter_t& b, int bracket) {
  switch (bracket) {
    case kBracketNumber:
      return CompareNumbers(a, b);
    case kBracketString:
    case kBracketCode: {
      const auto x = StringOf(a);
      const auto y = StringOf(b);
      return CompareBytes(x.data(), x.size(), y.data(), y.size());
    }
    case kBracketCodeWithScope: {
      const auto x = StringOf(a);
      const auto y = StringOf(b);
      return CompareBytes(x.data(), x.size(), y.data(), y.size());
    }
    case kBracketObject:
      return CompareContainers(a, b, true);
    case kBracketArray:
      // Array keys are just positions, and both sides are walked in step, so they are not
      // compared.
      return CompareContainers(a, b, false);
    case kBracketBinary: {
      bson_subtype_t sa, sb;
      std::uint32_t la = 0, lb = 0;
      const std::uint8_t *da = nullptr, *db = nullptr;
      bson_iter_binary(&a, &sa, &la, &da);
      bson_iter_binary(&b, &sb, &lb, &db);
      // Length decides before subtype, and subtype before content, so a longer binary sorts after
      // a shorter one whatever its bytes. The memcmp below relies on the lengths being equal.
      if (la != lb) return la < lb ? -1 : 1;
      if (sa != sb) return sa < sb ? -1 : 1;
      return Sign(std::memcmp(da, db, la));
    }
    case kBracketObjectId:
      return Sign(bson_oid_compare(bson_iter_oid(&a), bson_iter_oid(&b)));
    case kBracketBool:
      return Sign(int(bson_iter_bool(&a)) - int(bson_iter_bool(&b)));
    case kBracketDate: {
      const auto x = bson_iter_date_time(&a);
      const auto y = bson_iter_date_time(&b);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case kBracketTimestamp: {
      std::uint32_t ta, ia, tb, ib;
      bson_iter_timestamp(&a, &ta, &ia);
      bson_iter_timestamp(&b, &tb, &ib);
      // Seconds first, then the increment within the second. Both are unsigned, so they are
      // compared rather than subtracted.
      if (ta != tb) return ta < tb ? -1 : 1;
      return ia < ib ? -1 : (ia > ib ? 1 : 0);
    }
    case kBracketRegex: {
      const char *oa = nullptr, *ob = nullptr;
      const char* pa = bson_iter_regex(&a, &oa);
      const char* pb = bson_iter_regex(&b, &ob);
      // Pattern and options are zero-terminated strings in BSON, so strcmp sees them whole; the
      // options break a tie between equal patterns.
      const int c = std::strcmp(pa, pb);
      return c != 0 ? Sign(c) : Sign(std::strcmp(oa, ob));
    }
    case kBracketDbPointer: {
      std::uint32_t la = 0, lb = 0;
      const char *ca = nullptr, *cb = nullptr;
      const bson_oid_t *oa = nullptr, *ob = nullptr;
      bson_iter_dbpointer(&a, &la, &ca, &oa);
      bson_iter_dbpointer(&b, &lb, &cb, &ob);
      const int c = CompareBytes(ca, la, cb, lb);
      return c != 0 ? c : Sign(bson_oid_compare(oa, ob));
    }
    default:
      return 0;  // MinKey, MaxKey, null, undefined: one value each
  }
}

// Puts a backslash before quotes and backslashes; other characters, control characters included,
// pass unchanged.
void AppendEscaped(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

std::string FormatDouble(double d) {
  if (std::isnan(d)) return "nan.0";
  if (std::isinf(d)) return d > 0 ? "inf.0" : "-inf.0";
  // Far more room than the shortest form of a double takes, so the conversion cannot run out of
  // space.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string text(buf, end);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Declared ahead because FormatContainer and FormatInto call each other for nested values.
void FormatInto(std::string& out, const Element& e);

// The first child is preceded by a space and later ones by a comma, giving "{ a: 1, b: 2 }" and "[
// 1, 2 ]".
void FormatContainer(std::string& out, const bson_iter_t& it, bool isArray) {
  bson_iter_t child;
  if (!bson_iter_recurse(&it, &child)) return;
  bool first = true;
  out += isArray ? "[" : "{";
  while (bson_iter_next(&child)) {
    out += first ? " " : ", ";
    first = false;
    if (!isArray) {
      out += KeyOf(child);
      out += ": ";
    }
    FormatInto(out, child);
  }
  // `first` is still true for an empty container, which therefore prints as "{}" or "[]" without
  // inner spaces.
  out += first ? "" : " ";
  out += isArray ? "]" : "}";
}

void FormatInto(std::string& out, const Element& e) {
  // A missing value prints the same as a stored null.
  if (!e) {
    out += "null";
    return;
  }
  const bson_iter_t& it = *e;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL:
      AppendEscaped(out, StringOf(it));
      break;
    case BSON_TYPE_INT32:
      out += std::to_string(bson_iter_int32(&it));
      break;
    case BSON_TYPE_INT64:
      out += std::to_string(bson_iter_int64(&it));
      break;
    case BSON_TYPE_DOUBLE:
      out += FormatDouble(bson_iter_double(&it));
      break;
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(&it, &dec);
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, text);
      out += fmt::format("NumberDecimal(\"{}\")", text);
      break;
    }
    case BSON_TYPE_BOOL:
      out += bson_iter_bool(&it) ? "true" : "false";
      break;
    case BSON_TYPE_NULL:
      out += "null";
      break;
    case BSON_TYPE_UNDEFINED:
      out += "undefined";
      break;
    case BSON_TYPE_MINKEY:
      out += "MinKey";
      break;
    case BSON_TYPE_MAXKEY:
      out += "MaxKey";
      break;
    case BSON_TYPE_OID: {
      // 24 hex digits and the terminating zero.
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&it), hex);
      out += fmt::format("ObjectId('{}')", hex);
      break;
    }
    case BSON_TYPE_DATE_TIME:
      out += fmt::format("new Date({})", bson_iter_date_time(&it));
      break;
    case BSON_TYPE_TIMESTAMP: {
      std::uint32_t t, i;
      bson_iter_timestamp(&it, &t, &i);
      out += fmt::format("Timestamp({}, {})", t, i);
      break;
    }
    case BSON_TYPE_DOCUMENT:
      FormatContainer(out, it, false);
      break;
    case BSON_TYPE_ARRAY:
      FormatContainer(out, it, true);
      break;
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      std::uint32_t len = 0;
      const std::uint8_t* data = nullptr;
      bson_iter_binary(&it, &subtype, &len, &data);
      std::string hex;
      for (std::uint32_t i = 0; i < len; ++i) hex += fmt::format("{:02x}", data[i]);
      out += fmt::format("BinData({}, {})", int(subtype), hex);
      break;
    }
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(&it, &options);
      out += fmt::format("/{}/{}", pattern, options);
      break;
    }
    // JavaScript code, with or without scope, prints as its quoted text; the scope is not shown.
    default:
      AppendEscaped(out, StringOf(it));
      break;
  }
}

// Tells path segments that may name an array position from those that can only be field names.
bool IsArrayIndex(std::string_view segment) {
  return !segment.empty() && segment.find_first_not_of("0123456789") == std::string_view::npos;
}

// Visits values of `path` among the elements `children` iterates (positioned before the
// first). Returns true when the visitor asked to stop; sets *found when a value was visited.
bool VisitAmong(bson_iter_t children, std::string_view path, const std::function<bool(const Element&)>& visit,
                bool* found) {
  const auto dot = path.find('.');
  const std::string_view head = path.substr(0, dot);
  const std::string_view rest = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  bson_iter_t child = children;
  // `child` now stands on the element named by the first segment. A miss returns without touching
  // *found, so the caller can tell that nothing was there.
  if (!bson_iter_find_w_len(&child, head.data(), static_cast<int>(head.size()))) return false;
  const bson_type_t type = bson_iter_type(&child);
  bson_iter_t grandChildren;
  if (dot == std::string_view::npos) {
    *found = true;
    // At the end of the path an array is offered as a whole and then element by element: for {a:
    // [1, 2]} the path "a" visits [1, 2], 1 and 2.
    if (visit(child)) return true;
    if (type == BSON_TYPE_ARRAY && bson_iter_recurse(&child, &grandChildren)) {
      while (bson_iter_next(&grandChildren)) {
        if (visit(grandChildren)) return true;
      }
    }
    return false;
  }
  if (type != BSON_TYPE_DOCUMENT && type != BSON_TYPE_ARRAY) return false;
  if (!bson_iter_recurse(&child, &grandChildren)) return false;
  if (type == BSON_TYPE_DOCUMENT) return VisitAmong(grandChildren, rest, visit, found);
  // After an array, a numeric segment is tried as a position first. Unless the visitor stops
  // there, the loop below also tries it as a field name inside the array's documents.
  const std::string_view next = rest.substr(0, rest.find('.'));
  if (IsArrayIndex(next) && VisitAmong(grandChildren, rest, visit, found)) return true;
  // `grandChildren` was passed by value above, so it still stands before the first element. For
  // {a: [{b: 1}, {b: 2}, 3]} the path "a.b" visits 1 and 2; the 3 is skipped, as is an array
  // nested directly in the array.
  bson_iter_t element = grandChildren;
  while (bson_iter_next(&element)) {
    bson_iter_t fields;
    if (bson_iter_type(&element) == BSON_TYPE_DOCUMENT && bson_iter_recurse(&element, &fields) &&
        VisitAmong(fields, rest, visit, found)) {
      return true;
    }
  }
  return false;
}

// BSON lengths are little-endian. Reading byte by byte works at any alignment and on any host byte
// order; `p` must have four readable bytes.
std::uint32_t ReadLength(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The length of an element's value of `type` starting at `value`, `left` bytes before the
// end of its document; nullopt for a type or a length this walk does not follow.
std::optional<std::size_t> LengthOfValue(std::uint8_t type, const std::uint8_t* value, std::size_t left) {
  switch (type) {
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DATE_TIME:
    case BSON_TYPE_TIMESTAMP:
    case BSON_TYPE_INT64:
      return 8;
    case BSON_TYPE_INT32:
      return 4;
    case BSON_TYPE_OID:
      return 12;
    case BSON_TYPE_DECIMAL128:
      return 16;
    case BSON_TYPE_BOOL:
      return 1;
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
    case BSON_TYPE_MINKEY:
    case BSON_TYPE_MAXKEY:
      return 0;
    // The stored length counts the text and its terminating zero but not its own four bytes: "ab"
    // stores 3 and takes 7.
    case BSON_TYPE_UTF8:
    case BSON_TYPE_CODE:
    case BSON_TYPE_SYMBOL:
      if (left < 4) return std::nullopt;
      return 4 + static_cast<std::size_t>(ReadLength(value));
    // Here the stored length already includes its own four bytes.
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
    case BSON_TYPE_CODEWSCOPE:
      if (left < 4) return std::nullopt;
      return ReadLength(value);
    // The stored length counts just the data, so four bytes of length and one of subtype are
    // added: 10 bytes of data take 15.
    case BSON_TYPE_BINARY:
      if (left < 4) return std::nullopt;
      return 5 + static_cast<std::size_t>(ReadLength(value));
    default:
      return std::nullopt;  // regular expressions, DB pointers, unknown types
  }
}

// Where the byte walk found the element at a path: the innermost document and the
// element's offset in it, or nothing at that path.
struct WalkedTo {
  // Points into the bytes given to WalkTo, as does `value`, so the result must not outlive them.
  // `offset` counts from here, not from the start of the outermost document.
  const std::uint8_t* document = nullptr;
  std::size_t documentSize = 0;
  std::size_t offset = 0;
  std::size_t keyLength = 0;
  ValueBytes value;  // type 0 when nothing is at the path
};

// Walks a document's bytes down a dotted path, without libbson's iteration of every element
// before the one wanted. nullopt means the walk cannot tell (a path or bytes it does not
// follow), and libbson's iteration must.
std::optional<WalkedTo> WalkTo(const std::uint8_t* data, std::size_t size, std::string_view path, bool* crossedArray) {
  while (true) {
    const auto dot = path.find('.');
    const std::string_view head = path.substr(0, dot);
    // An empty segment (as in "a..b") or one with a zero byte, which no BSON key can contain, is
    // left to libbson.
    if (head.empty() || head.find('\0') != std::string_view::npos) return std::nullopt;
    RawElements elements(data, size);
    bool found = false;
    while (!found && elements.Next()) found = elements.Key() == head;
    // Reaching the regular end proves that the field is absent, which is an answer. Stopping early
    // proves nothing, so the caller must fall back.
    if (!found) return elements.Stopped() ? std::nullopt : std::optional<WalkedTo>(WalkedTo());
    const std::uint8_t type = elements.Type();
    // Set for an array at any step, the last one included, and never reset here: the caller clears
    // it before the first call.
    if (type == BSON_TYPE_ARRAY && crossedArray) *crossedArray = true;
    if (dot == std::string_view::npos) {
      return WalkedTo{data, size, elements.Offset(), head.size(), {type, elements.Value(), elements.ValueLength()}};
    }
    // The path goes on but this value has no children, so nothing can be there.
    if (type != BSON_TYPE_DOCUMENT && type != BSON_TYPE_ARRAY) return WalkedTo();
    // Arrays are stored as documents with the keys "0", "1" and so on, so the same step serves
    // both: "a.1" finds the second element of `a`.
    data = elements.Value();
    size = elements.ValueLength();
    path = path.substr(dot + 1);
  }
}

// The two levels of optional differ: an outer nullopt means libbson has to be asked, while an
// empty Element inside means the path is known to hold nothing.
std::optional<Element> QuickLookup(const std::uint8_t* data, std::size_t size, std::string_view path,
                                   bool* crossedArray) {
  const auto walked = WalkTo(data, size, path, crossedArray);
  if (!walked) return std::nullopt;
  if (walked->value.type == BSON_TYPE_EOD) return Element();
  bson_iter_t it;
  // Sets the iterator directly on the element found, so libbson does not have to step over the
  // ones before it.
  if (!bson_iter_init_from_data_at_offset(&it, walked->document, walked->documentSize,
                                          static_cast<std::uint32_t>(walked->offset),
                                          static_cast<std::uint32_t>(walked->keyLength))) {
    return std::nullopt;
  }
  return Element(it);
}

}  // namespace

// The smallest document has 5 bytes: the length and the closing zero. The stored length must equal
// `size` and the last byte must be zero, or the walk stops before it starts. `end_` is the index
// of that closing zero.
RawElements::RawElements(const std::uint8_t* data, std::size_t size) : data_(data) {
  if (size < 5 || ReadLength(data) != size || data[size - 1] != 0) {
    stopped_ = true;
    return;
  }
  end_ = size - 1;
}

// Moves to the next element. False means either the regular end or bytes the walk cannot follow,
// and Stopped() tells which. `next_` advances only once the element has passed every check.
bool RawElements::Next() {
  if (stopped_ || next_ >= end_) {
    stopped_ = stopped_ || next_ != end_;
    return false;
  }
  at_ = next_;
  const std::uint8_t type = data_[at_];
  // What lies between the type byte and the document's closing zero. A key that fills all of it
  // has no terminator of its own and stops the walk, so `valueAt_` below can never pass `end_`.
  const std::size_t keyRoom = end_ - at_ - 1;
  const std::size_t keyLength = KeyLength(data_ + at_ + 1, keyRoom);
  if (type == BSON_TYPE_EOD || keyLength == keyRoom) {
    stopped_ = true;
    return false;
  }
  keyLength_ = keyLength;
  valueAt_ = at_ + 1 + keyLength + 1;
  const auto length = LengthOfValue(type, data_ + valueAt_, end_ - valueAt_);
  // Compared with the room left instead of adding to `valueAt_`, so a huge stored length cannot
  // wrap around.
  if (!length || *length > end_ - valueAt_) {
    stopped_ = true;
    return false;
  }
  valueLength_ = *length;
  next_ = valueAt_ + valueLength_;
  return true;
}

int TypeBracket(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_MINKEY:
      return kBracketMinKey;
    case BSON_TYPE_EOD:
    case BSON_TYPE_UNDEFINED:
      return kBracketUndefined;
    case BSON_TYPE_NULL:
      return kBracketNull;
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DECIMAL128:
      return kBracketNumber;
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL:
      return kBracketString;
    case BSON_TYPE_DOCUMENT:
      return kBracketObject;
    case BSON_TYPE_ARRAY:
      return kBracketArray;
    case BSON_TYPE_BINARY:
      return kBracketBinary;
    case BSON_TYPE_OID:
      return kBracketObjectId;
    case BSON_TYPE_BOOL:
      return kBracketBool;
    case BSON_TYPE_DATE_TIME:
      return kBracketDate;
    case BSON_TYPE_TIMESTAMP:
      return kBracketTimestamp;
    case BSON_TYPE_REGEX:
      return kBracketRegex;
    case BSON_TYPE_DBPOINTER:
      return kBracketDbPointer;
    case BSON_TYPE_CODE:
      return kBracketCode;
    case BSON_TYPE_CODEWSCOPE:
      return kBracketCodeWithScope;
    case BSON_TYPE_MAXKEY:
      return kBracketMaxKey;
  }
  // Reached for a type byte outside the enum's values; such a type sorts with MaxKey.
  return kBracketMaxKey;
}

// A missing value ranks as null, so the two compare as equal; undefined has its own, lower
// bracket.
int TypeBracket(const Element& e) { return e ? TypeBracket(bson_iter_type(&*e)) : kBracketNull; }

int CompareElements(const Element& a, const Element& b) {
  const int ba = TypeBracket(a);
  const int bb = TypeBracket(b);
  if (ba != bb) return ba < bb ? -1 : 1;
  // With equal brackets, one side being empty means that the other is empty or null. This has to
  // come before the dereferences below.
  if (!a || !b) return 0;  // both null-like
  return CompareSameBracket(*a, *b, ba);
}

Element Lookup(const bson_t* doc, std::string_view path, bool* crossedArray) {
  // An empty Element from the walk is a final answer too; the iteration below runs only when the
  // walk could not tell.
  if (auto quick = QuickLookup(bson_get_data(doc), doc->len, path, crossedArray)) return *quick;
  return LookupByIteration(doc, path, crossedArray);
}

// nullopt means that the walk could not tell, whereas an absent value comes back with type 0.
// ChangesAnyPath relies on this: it takes nullopt as a change, but a path absent from both
// documents as unchanged. The result points into `doc`.
std::optional<ValueBytes> FindValueBytes(const bson_t* doc, std::string_view path, bool* crossedArray) {
  const auto walked = WalkTo(bson_get_data(doc), doc->len, path, crossedArray);
  if (!walked) return std::nullopt;
  return walked->value;
}

// Stricter than CompareElements: an int32 1 and an int64 1 differ here. Size 0 skips memcmp, as
// `data` may then be null.
bool ValueBytes::operator==(const ValueBytes& other) const {
  return type == other.type && size == other.size && (size == 0 || std::memcmp(data, other.data, size) == 0);
}

Element FindField(const bson_t* doc, std::string_view key) {
  // `key` is one field name, not a path. QuickLookup would split it at a dot, so a name like "a.b"
  // goes straight to libbson, which matches it whole.
  if (key.find('.') == std::string_view::npos) {
    if (auto quick = QuickLookup(bson_get_data(doc), doc->len, key, nullptr)) return *quick;
  }
  bson_iter_t it;
  if (!bson_iter_init_find_w_len(&it, doc, key.data(), static_cast<int>(key.size()))) return std::nullopt;
  return it;
}

Element LookupByIteration(const bson_t* doc, std::string_view path, bool* crossedArray) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return std::nullopt;
  while (true) {
    const auto dot = path.find('.');
    const std::string_view head = path.substr(0, dot);
    if (!bson_iter_find_w_len(&it, head.data(), static_cast<int>(head.size()))) return std::nullopt;
    const bson_type_t type = bson_iter_type(&it);
    if (type == BSON_TYPE_ARRAY && crossedArray) *crossedArray = true;
    if (dot == std::string_view::npos) return it;
    if (type != BSON_TYPE_DOCUMENT && type != BSON_TYPE_ARRAY) return std::nullopt;
    bson_iter_t child;
    if (!bson_iter_recurse(&it, &child)) return std::nullopt;
    // Recursion needs a separate iterator because it reads `it` while filling `child`; the search
    // then goes on inside the container.
    it = child;
    path = path.substr(dot + 1);
  }
}

bool SameTypeAndBytes(const Element& a, const Element& b) {
  if (!a || !b) return !a && !b;
  // In libbson's iterator `d1` is where the value starts and `next_off` where the next element
  // does, so the difference is the value's full length, any length prefix included.
  const std::uint32_t aLength = a->next_off - a->d1;
  const std::uint32_t bLength = b->next_off - b->d1;
  return bson_iter_type(&*a) == bson_iter_type(&*b) && aLength == bLength &&
         std::memcmp(a->raw + a->d1, b->raw + b->d1, aLength) == 0;
}

void VisitPathValues(const bson_t* doc, std::string_view path, const std::function<bool(const Element&)>& visit) {
  bson_iter_t root;
  if (!bson_iter_init(&root, doc)) return;
  bool found = false;
  const bool stopped = VisitAmong(root, path, visit, &found);
  // When the path leads to nothing, the visitor is called once with an empty Element, so it can
  // treat a missing field like null.
  if (!stopped && !found) visit(std::nullopt);
}

namespace {

// Types whose value bytes libbson's append copies unchanged, so {"": value} can be put
// together from them directly.
bool CopiedAsIs(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_UTF8:
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
    case BSON_TYPE_OID:
    case BSON_TYPE_BOOL:
    case BSON_TYPE_DATE_TIME:
    case BSON_TYPE_NULL:
    case BSON_TYPE_INT32:
    case BSON_TYPE_TIMESTAMP:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DECIMAL128:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Copies the value into a document of the form {"": value}, so it no longer depends on the source
// document. An int32 takes 4 + 1 + 1 + 4 + 1 = 11 bytes.
OwnedValue::OwnedValue(const Element& e) {
  if (e && CopiedAsIs(bson_iter_type(&*e))) {
    const std::uint8_t* value = e->raw + e->d1;
    const std::size_t valueLength = e->next_off - e->d1;
    const std::size_t total = 4 + 1 + 1 + valueLength + 1;  // length, type, empty key, value, end
    bytes_.resize(total);
    char* out = bytes_.data();
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((total >> (8 * i)) & 0xFF);
    out[4] = static_cast<char>(bson_iter_type(&*e));
    out[5] = '\0';
    std::memcpy(out + 6, value, valueLength);
    out[total - 1] = '\0';
  } else {
    // Other types, and a missing value, which is stored as null, go through libbson; the result
    // has the same form.
    bson_t doc = BSON_INITIALIZER;
    AppendElement(&doc, "", e);
    bytes_.assign(reinterpret_cast<const char*>(bson_get_data(&doc)), doc.len);
    bson_destroy(&doc);
  }
  Summarize();
}

// `bytes` must have the form the constructor builds, a document whose first element is the value.
OwnedValue OwnedValue::FromBytes(std::string bytes) {
  OwnedValue v;
  v.bytes_ = std::move(bytes);
  v.Summarize();
  return v;
}

// Derives the cached fields from `bytes_`, so it has to run again whenever those change.
void OwnedValue::Summarize() {
  const Element e = Get();
  bracket_ = TypeBracket(e);
  kind_ = Kind::Other;
  if (!e) {
    kind_ = Kind::Null;
    return;
  }
  switch (bson_iter_type(&*e)) {
    case BSON_TYPE_INT32:
      kind_ = Kind::Integer;
      integer_ = bson_iter_int32(&*e);
      break;
    case BSON_TYPE_INT64:
      kind_ = Kind::Integer;
      integer_ = bson_iter_int64(&*e);
      break;
    case BSON_TYPE_DOUBLE:
      kind_ = Kind::Real;
      real_ = bson_iter_double(&*e);
      break;
    case BSON_TYPE_UTF8: {
      std::uint32_t len = 0;
      const char* text = bson_iter_utf8(&*e, &len);
      kind_ = Kind::String;
      // An offset rather than a pointer, so it stays right when the object, and with it the
      // buffer, is copied or moved.
      stringOffset_ = static_cast<std::uint32_t>(text - bytes_.data());
      stringLength_ = len;
      stringPrefix_ = 0;
      // Packs the first eight bytes with the first one highest and zeros after a short text, so
      // comparing the integers orders like comparing the bytes: "ab" gives 0x6162000000000000,
      // below "b" with 0x6200000000000000.
      for (std::uint32_t i = 0; i < 8; ++i) {
        stringPrefix_ = stringPrefix_ << 8 | (i < len ? static_cast<unsigned char>(text[i]) : 0u);
      }
      break;
    }
    case BSON_TYPE_BOOL:
      kind_ = Kind::Bool;
      integer_ = bson_iter_bool(&*e) ? 1 : 0;
      break;
    default:
      break;
  }
}

// Also true for symbols, whose kind is Other.
bool OwnedValue::InStringBracket() const { return bracket_ == kBracketString; }

// Must order values exactly as CompareElements does; the cached fields merely spare the parsing.
int CompareOwned(const OwnedValue& a, const OwnedValue& b) {
  using Kind = OwnedValue::Kind;
  if (a.bracket_ != b.bracket_) return a.bracket_ < b.bracket_ ? -1 : 1;
  if (a.kind_ == Kind::Null && b.kind_ == Kind::Null) return 0;
  if (a.kind_ == Kind::Bool && b.kind_ == Kind::Bool) return static_cast<int>(a.integer_ - b.integer_);
  if (a.kind_ == Kind::String && b.kind_ == Kind::String) {
    // Prefixes that differ order the strings as their bytes do.
    if (a.stringPrefix_ != b.stringPrefix_) return a.stringPrefix_ < b.stringPrefix_ ? -1 : 1;
    // Equal prefixes do not settle it: the strings may differ after eight bytes, or one may end in
    // zero bytes that look like padding.
    return CompareBytes(a.bytes_.data() + a.stringOffset_, a.stringLength_, b.bytes_.data() + b.stringOffset_,
                        b.stringLength_);
  }
  const bool aNumber = a.kind_ == Kind::Integer || a.kind_ == Kind::Real;
  const bool bNumber = b.kind_ == Kind::Integer || b.kind_ == Kind::Real;
  if (aNumber && bNumber) {
    if (a.kind_ == Kind::Integer && b.kind_ == Kind::Integer) {
      return a.integer_ < b.integer_ ? -1 : (a.integer_ > b.integer_ ? 1 : 0);
    }
    if (a.kind_ == Kind::Real && b.kind_ == Kind::Real) return CompareDoubles(a.real_, b.real_);
    if (a.kind_ == Kind::Integer) return CompareIntegerToDouble(a.integer_, b.real_);
    return -CompareIntegerToDouble(b.integer_, a.real_);
  }
  // Left for this route are pairs the summary does not cover, such as containers, dates, a decimal
  // against an integer, or a symbol against a string.
  return CompareElements(a.Get(), b.Get());
}

// The iterator points into `bytes_`, so it is valid only while this object lives unchanged. A
// stored null comes back as an empty Element, the same as a missing value.
Element OwnedValue::Get() const {
  bson_iter_t it;
  if (bytes_.empty() ||
      !bson_iter_init_from_data(&it, reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()) ||
      !bson_iter_next(&it) || bson_iter_type(&it) == BSON_TYPE_NULL) {
    return std::nullopt;
  }
  return it;
}

std::optional<std::int64_t> AsInteger(const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
      return bson_iter_int32(&it);
    case BSON_TYPE_INT64:
      return bson_iter_int64(&it);
    case BSON_TYPE_DOUBLE: {
      const double d = bson_iter_double(&it);
      // Accepts whole doubles only: 3.0 gives 3 and 3.5 gives nullopt. The bound lies just under
      // 2^63 (about 9.22e18), which keeps the cast within int64.
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

bool IsTruthy(const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_BOOL:
      return bson_iter_bool(&it);
    case BSON_TYPE_INT32:
      return bson_iter_int32(&it) != 0;
    case BSON_TYPE_INT64:
      return bson_iter_int64(&it) != 0;
    case BSON_TYPE_DOUBLE:
      // NaN differs from 0 and so counts as true.
      return bson_iter_double(&it) != 0;
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      return false;
    // Strings, arrays and documents are true even when empty.
    default:
      return true;
  }
}

// Includes Decimal128, for which AsInteger still returns nullopt.
bool IsNumber(bson_type_t type) { return TypeBracket(type) == kBracketNumber; }

// The names are the string aliases MongoDB's $type operator uses, apart from "missing" and
// "unknown".
const char* TypeName(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "object";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binData";
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_OID:
      return "objectId";
    case BSON_TYPE_BOOL:
      return "bool";
    case BSON_TYPE_DATE_TIME:
      return "date";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regex";
    case BSON_TYPE_DBPOINTER:
      return "dbPointer";
    case BSON_TYPE_CODE:
      return "javascript";
    case BSON_TYPE_SYMBOL:
      return "symbol";
    case BSON_TYPE_CODEWSCOPE:
      return "javascriptWithScope";
    case BSON_TYPE_INT32:
      return "int";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_INT64:
      return "long";
    case BSON_TYPE_DECIMAL128:
      return "decimal";
    case BSON_TYPE_MINKEY:
      return "minKey";
    case BSON_TYPE_MAXKEY:
      return "maxKey";
    case BSON_TYPE_EOD:
      return "missing";
  }
  return "unknown";
}

std::string FormatElement(const Element& e) {
  std::string out;
  FormatInto(out, e);
  return out;
}

// Gives the shape FormatContainer gives a one-field document, such as "{ a: 1 }".
std::string FormatKeyValue(std::string_view key, const Element& value) {
  std::string out = "{ ";
  out += key;
  out += ": ";
  FormatInto(out, value);
  out += " }";
  return out;
}

// The key's length is passed along because a string_view need not end in a zero byte. A missing
// value is written as null.
void AppendElement(bson_t* out, std::string_view key, const Element& value) {
  if (value) {
    bson_iter_t copy = *value;
    bson_append_iter(out, key.data(), static_cast<int>(key.size()), &copy);
  } else {
    bson_append_null(out, key.data(), static_cast<int>(key.size()));
  }
}

}  // namespace vantrel::devstore
