/*
 * Converts records to BSON documents and back, driven by one field table per record type. Encoding
 * walks the table and appends each field in its order; decoding walks the document and looks each
 * key up in the table. A table entry reaches the encodeValue and decodeValue overloads through its
 * member's C++ type, and a nested record goes back through encodeFields and decodeFields with its
 * own table. The first failure ends the work and travels up as an Error that names a key, and the
 * partly built document or record is dropped.
 */
#include "pkg/repos/datastore/mongodb/codec.hpp"

#include <bson/bson.h>
#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace vantrel::mongodb {
namespace {

using models::Time;

// ---------------------------------------------------------------------------
// Small helpers

std::string kindName(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "embedded document";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_OID:
      return "object id";
    case BSON_TYPE_BOOL:
      return "boolean";
    case BSON_TYPE_DATE_TIME:
      return "date-time";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regular expression";
    case BSON_TYPE_CODE:
      return "JavaScript code";
    case BSON_TYPE_INT32:
      return "32-bit integer";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_INT64:
      return "64-bit integer";
    case BSON_TYPE_DECIMAL128:
      return "decimal128";
    // A kind without a name above is shown by its number, so a max key (0x7f) reads "BSON type
    // 0x7f".
    default:
      return fmt::format("BSON type 0x{:02x}", static_cast<unsigned>(type));
  }
}

// Where a value sits in the document being decoded: its key and its parent's path. It is
// spelled out ("header.txnId") only when an error names it.
class FieldPath {
 public:
  FieldPath() = default;  // the document itself
  // Holds a pointer to the parent and a view of the key, no copies, so both must outlive this
  // object. The decoders keep to this by making each path as a temporary for a single nested call.
  FieldPath(const FieldPath& parent, std::string_view key) : parent_(&parent), key_(key) {}

  // Climbs to the root first and joins the keys on the way back. The root's text is empty, which
  // is why an empty prefix adds no dot: root, "envVars", "HOME" gives "envVars.HOME", not
  // ".envVars.HOME".
  [[nodiscard]] std::string Text() const {
    if (parent_ == nullptr) return std::string(key_);
    std::string prefix = parent_->Text();
    return prefix.empty() ? std::string(key_) : fmt::format("{}.{}", prefix, key_);
  }

 private:
  const FieldPath* parent_ = nullptr;
  std::string_view key_;
};

Error decodeError(const FieldPath& path, const std::string& what) {
  return Error(fmt::format("error decoding key {}: {}", path.Text(), what));
}

// The iterator supplies the kind that was found and the caller the kind that was wanted, for
// example "error decoding key version: cannot decode double into a string".
std::unexpected<Error> wrongKind(const bson_iter_t* it, const FieldPath& path, std::string_view into) {
  return Fail(decodeError(path, fmt::format("cannot decode {} into {}", kindName(bson_iter_type(it)), into)));
}

// Names just the key given to the failing call, not the way to it: a failure in a transaction's
// header reads "txnId" here, where a decode error would read "header.txnId".
std::unexpected<Error> encodeFailure(const char* key, const std::string& what) {
  return Fail(fmt::format("error encoding key {}: {}", key, what));
}

Status appended(bool ok, const char* key) {
  if (ok) return {};
  return encodeFailure(key, "the document would exceed the largest size BSON allows");
}

// The scalar, list, map and nested-record decoders treat both kinds as "no value" and fall back to
// an empty or zero value instead of failing.
bool isNull(const bson_iter_t* it) {
  return bson_iter_type(it) == BSON_TYPE_NULL || bson_iter_type(it) == BSON_TYPE_UNDEFINED;
}

// ---------------------------------------------------------------------------
// Value encoders: one overload per field kind.

Status encodeValue(bson_t* b, const char* key, const std::string& v) {
  // The value goes in with its explicit length, so a NUL byte inside the text is kept; the -1
  // tells libbson to measure the key up to its NUL.
  return appended(bson_append_utf8(b, key, -1, v.data(), static_cast<int>(v.size())), key);
}

Status encodeValue(bson_t* b, const char* key, bool v) { return appended(bson_append_bool(b, key, -1, v), key); }

// Integers take the smallest of the two integer kinds that holds them.
Status encodeValue(bson_t* b, const char* key, int64_t v) {
  // 2147483647 is stored as a 32-bit integer and 2147483648 as a 64-bit one. The stored kind can
  // thus differ between documents for the same field, and readInteger accepts both.
  if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
    return appended(bson_append_int32(b, key, -1, static_cast<int32_t>(v)), key);
  }
  return appended(bson_append_int64(b, key, -1, v), key);
}

// A block number is always 64-bit, so the store compares and sorts it as one kind.
Status encodeValue(bson_t* b, const char* key, uint64_t v) {
  // BSON's plain integers are signed, so a larger number would turn negative in the cast below and
  // sort before every other block. 9223372036854775807 is the last one accepted.
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return encodeFailure(key, fmt::format("block number {} is above the largest storable number {}", v,
                                          std::numeric_limits<int64_t>::max()));
  }
  return appended(bson_append_int64(b, key, -1, static_cast<int64_t>(v)), key);
}

Status encodeValue(bson_t* b, const char* key, models::Level v) {
  return appended(bson_append_int32(b, key, -1, v.value), key);
}

Status encodeValue(bson_t* b, const char* key, Time v) {
  // BSON date-times count whole milliseconds, so any finer part is lost. floor rounds towards the
  // past on both sides of the epoch: -1500 microseconds becomes -2 ms, where a truncating cast
  // would give -1.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(v.time_since_epoch()).count();
  return appended(bson_append_date_time(b, key, -1, ms), key);
}

Status checkUserKey(const std::string& k, const char* parent) {
  // Keys from maps and JSON objects reach libbson as C strings, so without this test "a\0b" would
  // be stored as "a" and might collide with a real "a". The failure is reported under the parent's
  // key.
  if (k.find('\0') != std::string::npos)
    return encodeFailure(parent, "a key contains a NUL byte, which BSON keys cannot hold");
  return {};
}

// Declared ahead because arrays and objects encode their members through it while it calls them in
// turn; the recursion goes as deep as the value is nested.
Status encodeValue(bson_t* b, const char* key, const json::Value& v);

// BSON stores an array as a document keyed "0", "1", "2" and so on, hence the index texts. Between
// begin and end the child writes into b's own buffer, so b must not be appended to meanwhile. An
// early return leaves the child open, and b must then be thrown away, as encodeRecord does with
// its document.
Status encodeJsonArray(bson_t* b, const char* key, const json::Array& items) {
  bson_t child;
  if (!bson_append_array_begin(b, key, -1, &child)) return appended(false, key);
  for (size_t i = 0; i < items.size(); ++i) {
    std::string index = std::to_string(i);
    if (auto s = encodeValue(&child, index.c_str(), items[i]); !s) return s;
  }
  return appended(bson_append_array_end(b, &child), key);
}

Status encodeJsonObject(bson_t* b, const char* key, const json::Object& members) {
  bson_t child;
  if (!bson_append_document_begin(b, key, -1, &child)) return appended(false, key);
  for (const auto& [k, v] : members) {
    if (auto s = checkUserKey(k, key); !s) return s;
    if (auto s = encodeValue(&child, k.c_str(), v); !s) return s;
  }
  return appended(bson_append_document_end(b, &child), key);
}

Status encodeValue(bson_t* b, const char* key, const json::Value& v) {
  const auto& raw = v.Raw();
  if (v.IsNull()) return appended(bson_append_null(b, key, -1), key);
  if (v.IsBool()) return encodeValue(b, key, v.AsBool());
  // A JSON number is stored as a double even when it is whole, so 5 is written as 5.0; the rule of
  // the smallest integer kind applies to int64_t fields, not here.
  if (v.IsNumber()) return appended(bson_append_double(b, key, -1, v.AsNumber()), key);
  if (v.IsString()) return encodeValue(b, key, v.AsString());
  if (v.IsArray()) return encodeJsonArray(b, key, std::get<json::Array>(raw));
  // Reached when every other kind has been ruled out. std::get throws if the value holds something
  // else, so a new JSON kind needs its own test above this line.
  return encodeJsonObject(b, key, std::get<json::Object>(raw));
}

template <class T>
Status encodeValue(bson_t* b, const char* key, const std::optional<std::vector<T>>& list) {
  // An absent list and an empty one stay distinct in the store: the first is written as null, the
  // second as an empty array, and the matching decoder restores each as it was.
  if (!list) return appended(bson_append_null(b, key, -1), key);
  bson_t child;
  if (!bson_append_array_begin(b, key, -1, &child)) return appended(false, key);
  for (size_t i = 0; i < list->size(); ++i) {
    std::string index = std::to_string(i);
    if (auto s = encodeValue(&child, index.c_str(), (*list)[i]); !s) return s;
  }
  return appended(bson_append_array_end(b, &child), key);
}

// std::map iterates in key order, so equal maps give equal bytes whatever order they were filled
// in. An empty map becomes an empty document, not null.
Status encodeValue(bson_t* b, const char* key, const std::map<std::string, std::string>& map) {
  bson_t child;
  if (!bson_append_document_begin(b, key, -1, &child)) return appended(false, key);
  for (const auto& [k, v] : map) {
    if (auto s = checkUserKey(k, key); !s) return s;
    if (auto s = encodeValue(&child, k.c_str(), v); !s) return s;
  }
  return appended(bson_append_document_end(b, &child), key);
}

// ---------------------------------------------------------------------------
// Value decoders: one overload per field kind. `it` points at the value.

Status decodeValue(const bson_iter_t* it, const FieldPath& path, std::string& out) {
  if (isNull(it)) {
    out.clear();
    return {};
  }
  // There is no conversion from other kinds: a number in a text field is an error, not its digits.
  if (bson_iter_type(it) != BSON_TYPE_UTF8) return wrongKind(it, path, "a string");
  uint32_t length = 0;
  const char* text = bson_iter_utf8(it, &length);
  out.assign(text, length);
  return {};
}

Status decodeValue(const bson_iter_t* it, const FieldPath& path, bool& out) {
  if (isNull(it)) {
    out = false;
    return {};
  }
  // Numbers are not taken as truth values; a stored 1 fails instead of becoming true.
  if (bson_iter_type(it) != BSON_TYPE_BOOL) return wrongKind(it, path, "a boolean");
  out = bson_iter_bool(it);
  return {};
}

// Any integer kind, or a double that holds a whole number in the 64-bit range.
Result<int64_t> readInteger(const bson_iter_t* it, const FieldPath& path) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      return int64_t{0};
    case BSON_TYPE_INT32:
      return int64_t{bson_iter_int32(it)};
    case BSON_TYPE_INT64:
      return bson_iter_int64(it);
    case BSON_TYPE_DOUBLE: {
      // Converting a double outside the 64-bit range is undefined behaviour in C++, so the range
      // is tested before the cast. 5.0 gives 5; 5.5, NaN, the infinities and 9223372036854775808.0
      // are refused, while -9223372036854775808.0 passes.
      double d = bson_iter_double(it);
      // 2^63 is exactly representable; every double below it in magnitude fits.
      if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return static_cast<int64_t>(d);
      }
      return Fail(decodeError(path, fmt::format("cannot decode double {} into an integer: it is not a whole "
                                                "number in the 64-bit range",
                                                d)));
    }
    default:
      return wrongKind(it, path, "an integer");
  }
}

Status decodeValue(const bson_iter_t* it, const FieldPath& path, int64_t& out) {
  auto n = readInteger(it, path);
  if (!n) return Fail(n.error());
  out = *n;
  return {};
}

Status decodeValue(const bson_iter_t* it, const FieldPath& path, uint64_t& out) {
  auto n = readInteger(it, path);
  if (!n) return Fail(n.error());
  // Tested before the cast, which would turn -1 into 18446744073709551615.
  if (*n < 0) return Fail(decodeError(path, fmt::format("cannot decode {} into a block number: it is negative", *n)));
  out = static_cast<uint64_t>(*n);
  return {};
}

Status decodeValue(const bson_iter_t* it, const FieldPath& path, models::Level& out) {
  auto n = readInteger(it, path);
  if (!n) return Fail(n.error());
  // The range test has to come before the narrowing cast, which would wrap 256 to 0 and accept it
  // as a valid level.
  if (*n < 0 || *n > std::numeric_limits<uint8_t>::max()) {
    return Fail(decodeError(path, fmt::format("cannot decode {} into a level: it is outside 0 to 255", *n)));
  }
  out = models::Level{static_cast<uint8_t>(*n)};
  return {};
}

Status decodeValue(const bson_iter_t* it, const FieldPath& path, Time& out) {
  if (isNull(it)) {
    out = Time{};
    return {};
  }
  if (bson_iter_type(it) != BSON_TYPE_DATE_TIME) return wrongKind(it, path, "a time");
  // The inverse of the encoder at millisecond precision: a time that had a finer part comes back
  // at the start of its millisecond.
  out = Time{std::chrono::milliseconds(bson_iter_date_time(it))};
  return {};
}

Status decodeValue(const bson_iter_t* it, const FieldPath& path, json::Value& out) {
  // Decodes recursively into a JSON value. Integers are accepted as well as doubles, though the
  // encoder above writes numbers only as doubles, and all of them arrive as double.
  switch (bson_iter_type(it)) {
    case BSON_TYPE_NULL:
      out = json::Value(nullptr);
      return {};
    case BSON_TYPE_BOOL:
      out = json::Value(bson_iter_bool(it));
      return {};
    case BSON_TYPE_DOUBLE:
      out = json::Value(bson_iter_double(it));
      return {};
    case BSON_TYPE_INT32:
      out = json::Value(static_cast<double>(bson_iter_int32(it)));
      return {};
    case BSON_TYPE_INT64:
      // A double holds every whole number up to 2^53 exactly; beyond that the nearest one is
      // taken, so 9007199254740993 becomes 9007199254740992.
      out = json::Value(static_cast<double>(bson_iter_int64(it)));
      return {};
    case BSON_TYPE_UTF8: {
      std::string text;
      if (auto s = decodeValue(it, path, text); !s) return s;
      out = json::Value(std::move(text));
      return {};
    }
    case BSON_TYPE_ARRAY: {
      bson_iter_t child;
      if (!bson_iter_recurse(it, &child)) return Fail(decodeError(path, "malformed array"));
      json::Array items;
      while (bson_iter_next(&child)) {
        json::Value item;
        if (auto s = decodeValue(&child, FieldPath(path, bson_iter_key(&child)), item); !s) return s;
        items.push_back(std::move(item));
      }
      out = json::Value(std::move(items));
      return {};
    }
    case BSON_TYPE_DOCUMENT: {
      bson_iter_t child;
      if (!bson_iter_recurse(it, &child)) return Fail(decodeError(path, "malformed embedded document"));
      json::Object members;
      while (bson_iter_next(&child)) {
        json::Value member;
        std::string key(bson_iter_key(&child), bson_iter_key_len(&child));
        if (auto s = decodeValue(&child, FieldPath(path, key), member); !s) return s;
        // The key may be moved only now, after the FieldPath that views it is gone. If a key
        // occurs twice in the document, the later value replaces the earlier one.
        members[std::move(key)] = std::move(member);
      }
      out = json::Value(std::move(members));
      return {};
    }
    // BSON kinds with no JSON counterpart, such as date-times, object ids and binary, are refused
    // instead of being turned into text.
    default:
      return wrongKind(it, path, "a JSON value");
  }
}

template <class T>
Status decodeValue(const bson_iter_t* it, const FieldPath& path, std::optional<std::vector<T>>& out) {
  if (isNull(it)) {
    out.reset();
    return {};
  }
  if (bson_iter_type(it) != BSON_TYPE_ARRAY) return wrongKind(it, path, "a list");
  bson_iter_t child;
  if (!bson_iter_recurse(it, &child)) return Fail(decodeError(path, "malformed array"));
  // Elements are gathered in a local list, so out is replaced only once the whole array has
  // decoded; on an error it keeps its former value.
  std::vector<T> items;
  while (bson_iter_next(&child)) {
    T item{};
    if (auto s = decodeValue(&child, FieldPath(path, bson_iter_key(&child)), item); !s) return s;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

Status decodeValue(const bson_iter_t* it, const FieldPath& path, std::map<std::string, std::string>& out) {
  // Cleared before the null test so that null yields an empty map. Unlike the list decoder, this
  // one fills out directly, and a failure midway leaves the entries read so far.
  out.clear();
  if (isNull(it)) return {};
  if (bson_iter_type(it) != BSON_TYPE_DOCUMENT) return wrongKind(it, path, "a map of texts");
  bson_iter_t child;
  if (!bson_iter_recurse(it, &child)) return Fail(decodeError(path, "malformed embedded document"));
  while (bson_iter_next(&child)) {
    std::string key(bson_iter_key(&child), bson_iter_key_len(&child));
    std::string value;
    if (auto s = decodeValue(&child, FieldPath(path, key), value); !s) return s;
    out[std::move(key)] = std::move(value);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Field tables: one per record, in stored key order, driving both directions.

// The document being written. Wrapped because libbson's aligned document type
// cannot be a template argument of std::function without losing its attributes.
struct Sink {
  bson_t* doc;
};

template <class R>
struct Field {
  // Points at the text given to the table, so that text must live as long as the table; string
  // literals do.
  const char* key;
  std::function<Status(Sink, const char*, const R&)> encode;
  std::function<Status(const bson_iter_t*, const FieldPath&, R&)> decode;
};
template <class R>
using Fields = std::vector<Field<R>>;

// Has no general body: each record supplies its table as a specialization below. A nested record's
// table has to stand above the table that holds it, because a specialization must be declared
// before anything that would instantiate it.
template <class R>
const Fields<R>& fieldsOf();

template <class R>
Status encodeFields(bson_t* b, const R& record) {
  for (const auto& field : fieldsOf<R>()) {
    if (auto s = field.encode(Sink{b}, field.key, record); !s) return s;
  }
  return {};
}

template <class R>
Status decodeFields(bson_iter_t* it, const FieldPath& prefix, R& record) {
  const auto& fields = fieldsOf<R>();
  // Stored documents hold their keys in the table's order, so the search for each key
  // starts after the field the previous key matched.
  size_t next = 0;
  // After "modified" of a transaction (index 2) the search starts at 3 and finds "header" at the
  // first comparison. A key out of order wraps round through the modulo, which also brings next
  // back from the table's end to 0. Keys the table does not know are skipped, and fields whose key
  // is absent keep the value the record came with.
  while (bson_iter_next(it)) {
    const char* key = bson_iter_key(it);
    for (size_t n = 0; n < fields.size(); ++n) {
      const size_t at = (next + n) % fields.size();
      if (std::strcmp(fields[at].key, key) == 0) {
        if (auto s = fields[at].decode(it, FieldPath(prefix, key), record); !s) return s;
        next = at + 1;
        break;
      }
    }
  }
  return {};
}

// A field holding a plain value.
template <class R, class V>
Field<R> field(const char* key, V R::*member) {
  // The member's type V selects the encodeValue and decodeValue overloads, so a field of a new
  // type needs one of each before it can stand in a table.
  return {key, [member](Sink b, const char* k, const R& r) { return encodeValue(b.doc, k, r.*member); },
          [member](const bson_iter_t* it, const FieldPath& path, R& r) { return decodeValue(it, path, r.*member); }};
}

// A field holding a nested record, stored as an embedded document.
template <class R, class N>
Field<R> nested(const char* key, N R::*member) {
  return {key,
          [member](Sink b, const char* k, const R& r) -> Status {
            bson_t child;
            if (!bson_append_document_begin(b.doc, k, -1, &child)) return appended(false, k);
            if (auto s = encodeFields(&child, r.*member); !s) return s;
            return appended(bson_append_document_end(b.doc, &child), k);
          },
          [member](const bson_iter_t* it, const FieldPath& path, R& r) -> Status {
            // Reset first, so null gives a default record and nothing from an earlier value
            // remains when the document lacks some keys.
            r.*member = N{};
            if (isNull(it)) return {};
            if (bson_iter_type(it) != BSON_TYPE_DOCUMENT) return wrongKind(it, path, "an embedded record");
            bson_iter_t child;
            if (!bson_iter_recurse(it, &child)) return Fail(decodeError(path, "malformed embedded document"));
            // The path already ends in this record's key, and decodeFields adds the inner ones to
            // it, so the path is passed on unchanged.
            return decodeFields(&child, path, r.*member);
          }};
}

using namespace models;

template <>
const Fields<Chain>& fieldsOf() {
  // Built on the first call, which C++ makes thread-safe for a local static, and constant
  // afterwards. The keys are the stored names: if one is changed here, documents written under the
  // old key still decode without an error, but with that field at its default.
  static const Fields<Chain> fields{
      field("_id", &Chain::PublicId),
      field("internalId", &Chain::InternalId),
      field("name", &Chain::Name),
      field("created", &Chain::Created),
      field("modified", &Chain::Modified),
      field("privateKey", &Chain::PrivateKey),
      field("publicKey", &Chain::PublicKey),
      field("level", &Chain::Level),
      field("url", &Chain::Url),
      field("hashAlgo", &Chain::HashAlgo),
      field("scheme", &Chain::Scheme),
      field("version", &Chain::Version),
      field("encryptionAlgo", &Chain::EncryptionAlgo),
      field("indexingEnabled", &Chain::IndexingEnabled),
      field("maxPayloadSize", &Chain::MaxPayloadSize),
      field("repoType", &Chain::RepoType),
      field("mongoUri", &Chain::MongoUri),
      field("redisHost", &Chain::RedisHost),
      field("redisPort", &Chain::RedisPort),
      field("redisPass", &Chain::RedisPass),
      field("redisUser", &Chain::RedisUser),
      field("redisDbIdx", &Chain::RedisDbIdx),
  };
  return fields;
}

template <>
const Fields<TransactionHeader>& fieldsOf() {
  // BlockId is a text here, not a uint64_t block number, and SealedTransactionSize measures it as
  // one.
  static const Fields<TransactionHeader> fields{
      field("tag", &TransactionHeader::Tag),
      field("vtId", &TransactionHeader::VtId),
      field("txnId", &TransactionHeader::TxnId),
      field("invoker", &TransactionHeader::Invoker),
      field("blockId", &TransactionHeader::BlockId),
      field("txnType", &TransactionHeader::TxnType),
      field("timestamp", &TransactionHeader::Timestamp),
  };
  return fields;
}

template <>
const Fields<TransactionProof>& fieldsOf() {
  static const Fields<TransactionProof> fields{
      field("full", &TransactionProof::Full),
      field("stripped", &TransactionProof::Stripped),
  };
  return fields;
}

template <>
const Fields<Transaction>& fieldsOf() {
  // EncodedTransactionSize picks out the payload by the key "payload" and counts its bytes as a
  // top-level text. A change of that key or of the field's kind must be made there too.
  static const Fields<Transaction> fields{
      field("_id", &Transaction::Id),
      field("created", &Transaction::Created),
      field("modified", &Transaction::Modified),
      nested("header", &Transaction::Header),
      nested("proof", &Transaction::Proof),
      field("payload", &Transaction::Payload),
      field("version", &Transaction::Version),
      field("processed", &Transaction::Processed),
  };
  return fields;
}

template <>
const Fields<TransactionType>& fieldsOf() {
  // This table has no "_id", so the id that MongoDB requires in a stored document is not part of
  // the record, and decoding skips it as an unknown key.
  static const Fields<TransactionType> fields{
      field("created", &TransactionType::Created),
      field("modified", &TransactionType::Modified),
      field("version", &TransactionType::Version),
      field("txnType", &TransactionType::TxnType),
      field("customIndexes", &TransactionType::CustomIndexes),
      field("contractId", &TransactionType::ContractId),
      field("activeSinceBlock", &TransactionType::ActiveSinceBlock),
  };
  return fields;
}

template <>
const Fields<PermissionApiKeys>& fieldsOf() {
  static const Fields<PermissionApiKeys> fields{
      field("allowCreate", &PermissionApiKeys::AllowCreate),
      field("allowDelete", &PermissionApiKeys::AllowDelete),
      field("allowUpdate", &PermissionApiKeys::AllowUpdate),
  };
  return fields;
}

template <>
const Fields<Permissions>& fieldsOf() {
  // One of three nested levels under an auth key, so an error deep inside reads
  // "permissionsDocument.permissions.apiKeys.allowCreate".
  static const Fields<Permissions> fields{nested("apiKeys", &Permissions::ApiKeys)};
  return fields;
}

template <>
const Fields<PermissionsDocument>& fieldsOf() {
  static const Fields<PermissionsDocument> fields{
      field("version", &PermissionsDocument::Version),
      nested("permissions", &PermissionsDocument::Permissions),
      field("defaultAllow", &PermissionsDocument::DefaultAllow),
  };
  return fields;
}

template <>
const Fields<AuthKey>& fieldsOf() {
  static const Fields<AuthKey> fields{
      field("version", &AuthKey::Version),
      field("keyId", &AuthKey::KeyId),
      field("key", &AuthKey::Key),
      field("root", &AuthKey::Root),
      field("nickname", &AuthKey::Nickname),
      field("interchain", &AuthKey::Interchain),
      field("registrationTime", &AuthKey::RegistrationTime),
      nested("permissionsDocument", &AuthKey::PermissionsDocument),
      field("algorithm", &AuthKey::Algorithm),
  };
  return fields;
}

template <>
const Fields<Lvl1BlockHeader>& fieldsOf() {
  // The rows read left to right, then down: blockId, vtId, level, prevId, prevProof, timestamp.
  // That is the stored order.
  static const Fields<Lvl1BlockHeader> fields{
      field("blockId", &Lvl1BlockHeader::BlockId),     field("vtId", &Lvl1BlockHeader::VtId),
      field("level", &Lvl1BlockHeader::Level),         field("prevId", &Lvl1BlockHeader::PrevId),
      field("prevProof", &Lvl1BlockHeader::PrevProof), field("timestamp", &Lvl1BlockHeader::Timestamp),
  };
  return fields;
}

template <>
const Fields<Lvl1Proof>& fieldsOf() {
  static const Fields<Lvl1Proof> fields{
      field("nonce", &Lvl1Proof::Nonce),
      field("proof", &Lvl1Proof::Proof),
      field("scheme", &Lvl1Proof::Scheme),
  };
  return fields;
}

template <>
const Fields<Lvl1Block>& fieldsOf() {
  // Transactions is an optional list of texts and makes up the bulk of a block; EncodeLvl1Block
  // adds up its lengths to size the buffer.
  static const Fields<Lvl1Block> fields{
      field("_id", &Lvl1Block::Id),          field("created", &Lvl1Block::Created),
      field("vtrn", &Lvl1Block::Vtrn),       nested("header", &Lvl1Block::Header),
      nested("proof", &Lvl1Block::Proof),    field("transactions", &Lvl1Block::Transactions),
      field("version", &Lvl1Block::Version),
  };
  return fields;
}

template <>
const Fields<SmartContract>& fieldsOf() {
  static const Fields<SmartContract> fields{
      field("_id", &SmartContract::Id),
      field("created", &SmartContract::Created),
      field("modified", &SmartContract::Modified),
      field("version", &SmartContract::Version),
      field("stage", &SmartContract::Stage),
      field("transactionType", &SmartContract::TransactionType),
      field("executablePath", &SmartContract::ExecutablePath),
      field("envVars", &SmartContract::EnvVars),
      field("enabled", &SmartContract::Enabled),
  };
  return fields;
}

// The room to make for a document expected to need `expectedBytes`; past the largest a
// store takes, the buffer grows as needed instead.
constexpr size_t kLargestPresized = 64u << 20;
// An array's string element: type, key of up to 7 digits and its NUL, length, NUL.
constexpr size_t kArrayStringOverhead = 1 + 8 + 4 + 1;
// Room for everything of a block but its texts.
constexpr size_t kBlockFieldsBytes = 4096;

template <class R>
Result<Document> encodeRecord(const R& record, size_t expectedBytes = 0) {
  // expectedBytes is a hint and does not limit the result. Zero, the default, and anything above
  // 67108864 bytes start from an ordinary document; a guess that is too low just makes the buffer
  // grow.
  Document doc =
      expectedBytes > 0 && expectedBytes <= kLargestPresized ? Document(bson_sized_new(expectedBytes)) : Document();
  if (auto s = encodeFields(doc.Raw(), record); !s) return Fail(s.error());
  return doc;
}

template <class R>
Result<R> decodeRecord(DocumentView doc) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc.Raw())) return Fail("error decoding document: it is not well-formed BSON");
  // Value-initialised so that fields missing from the document have a defined value. A missing key
  // is therefore no error, which lets older documents with fewer fields still decode.
  R record{};
  if (auto s = decodeFields(&it, FieldPath(), record); !s) return Fail(s.error());
  return record;
}

}  // namespace

Result<Document> EncodeChain(const models::Chain& chain) { return encodeRecord(chain); }
Result<Document> EncodeTransaction(const models::Transaction& txn) { return encodeRecord(txn); }
Result<Document> EncodeTransactionType(const models::TransactionType& type) { return encodeRecord(type); }
Result<Document> EncodeAuthKey(const models::AuthKey& key) { return encodeRecord(key); }
Result<Document> EncodeLvl1Block(const models::Lvl1Block& block) {
  // A block of a full pass is about 16 MB of texts: made in a buffer of about its size,
  // it is not copied into ever larger ones as it grows.
  size_t textBytes = 0;
  // An absent list adds nothing. Two texts of 1000 bytes add 2 * (1000 + 14) = 2028, and with the
  // 4096 for the other fields the buffer starts at 6124 bytes.
  if (block.Transactions) {
    for (const auto& text : *block.Transactions) textBytes += text.size() + kArrayStringOverhead;
  }
  return encodeRecord(block, kBlockFieldsBytes + textBytes);
}
Result<Document> EncodeSmartContract(const models::SmartContract& contract) { return encodeRecord(contract); }

// Gets the size without copying the payload: all other fields are really encoded into a scratch
// document, and the payload's share is worked out from its length. The result is 64-bit, so it can
// also report a size beyond what BSON could hold, where EncodeTransaction would fail.
Result<int64_t> EncodedTransactionSize(const models::Transaction& txn) {
  Document rest;
  int64_t payloadElement = 0;
  for (const auto& field : fieldsOf<Transaction>()) {
    // A payload of 100 bytes counts 1 + 7 + 1 + 4 + 100 + 1 = 114; an empty one still counts 14,
    // since the encoder writes the element anyway.
    if (std::strcmp(field.key, "payload") == 0) {
      // The type byte, the key and its NUL, the length, the bytes and their NUL.
      payloadElement =
          1 + static_cast<int64_t>(std::strlen(field.key)) + 1 + 4 + static_cast<int64_t>(txn.Payload.size()) + 1;
      continue;
    }
    if (auto s = field.encode(Sink{rest.Raw()}, field.key, txn); !s) return Fail(s.error());
  }
  // len already includes the document's own length prefix and closing NUL, so these are counted
  // once and the payload adds just its element.
  return static_cast<int64_t>(rest.Raw()->len) + payloadElement;
}

// Gives the size the transaction would have with its block id and both proof texts at their
// longest, so room can be judged before they are filled in. All other fields count as they are
// now.
Result<int64_t> SealedTransactionSize(const models::Transaction& txn) {
  constexpr size_t kLongestBlockId = 20;    // the digits of the largest 64-bit number
  constexpr size_t kLongestFullProof = 44;  // Base64 of a 32-byte hash
  constexpr size_t kLongestSignature = 96;  // Base64 of a 72-byte DER signature
  auto size = EncodedTransactionSize(txn);
  if (!size) return Fail(size.error());
  // Compares before subtracting because size_t would wrap below zero; a text already longer than
  // its limit adds nothing and keeps its real length. With an empty block id, a full proof of 10
  // characters and an empty stripped proof, the additions are 20 + 34 + 96 = 150.
  auto growth = [](size_t now, size_t sealed) { return static_cast<int64_t>(sealed > now ? sealed - now : 0); };
  return *size + growth(txn.Header.BlockId.size(), kLongestBlockId) + growth(txn.Proof.Full.size(), kLongestFullProof) +
         growth(txn.Proof.Stripped.size(), kLongestSignature);
}

// The view has to stay valid only during the call: the decoders copy texts, lists and maps into
// the record, so a cursor may move on afterwards.
Result<models::Chain> DecodeChain(DocumentView doc) { return decodeRecord<models::Chain>(doc); }
Result<models::Transaction> DecodeTransaction(DocumentView doc) { return decodeRecord<models::Transaction>(doc); }
Result<models::TransactionType> DecodeTransactionType(DocumentView doc) {
  return decodeRecord<models::TransactionType>(doc);
}
Result<models::AuthKey> DecodeAuthKey(DocumentView doc) { return decodeRecord<models::AuthKey>(doc); }
Result<models::Lvl1Block> DecodeLvl1Block(DocumentView doc) { return decodeRecord<models::Lvl1Block>(doc); }
Result<models::SmartContract> DecodeSmartContract(DocumentView doc) { return decodeRecord<models::SmartContract>(doc); }

}  // namespace vantrel::mongodb
