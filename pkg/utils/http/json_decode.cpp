#include "pkg/utils/http/json_decode.hpp"

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace vantrel::http {

namespace {

using Kind = RawJsonValue::Kind;

constexpr std::size_t kMaxDepth = 10000;
constexpr unsigned kParseFlags =
    rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t skipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && isJsonSpace(text[at])) ++at;
  return at;
}

// Runs the reader over the first value of `text`; the handler tells why it stopped, if it did.
template <class Handler>
Result<std::size_t> parseWith(rapidjson::MemoryStream& stream, Handler& handler) {
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kParseFlags>(stream, handler);
  if (result) return stream.Tell();
  if (auto stopped = handler.StopReason()) return Fail(*stopped);
  if (result.Code() == rapidjson::kParseErrorDocumentEmpty) return Fail("unexpected end of JSON input");
  return Fail(fmt::format("json: {} (offset {})", rapidjson::GetParseError_En(result.Code()), result.Offset()));
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it does not begin one
// (overlong forms, surrogates and values above U+10FFFF are not valid).
std::size_t validUtf8SequenceLength(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (lead == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (lead == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (lead == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// The decoded text of a JSON string: every byte that does not begin a valid UTF-8 sequence
// becomes U+FFFD, so that what is stored is always valid UTF-8.
std::string decodedText(const char* str, std::size_t length) {
  std::string_view in(str, length);
  std::string out;
  out.reserve(length);
  while (!in.empty()) {
    const std::size_t n = validUtf8SequenceLength(in);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      in.remove_prefix(1);
    } else {
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

std::string depthError(std::size_t offset) {
  return fmt::format("json: exceeded max depth of {} at offset {}", kMaxDepth, offset);
}

// Notes the first value's kind and span, its contents for a string, and for an object the
// span of each member value; deeper levels are checked by the reader but not kept.
//
// The reader reports a scalar once it has consumed it and a bracket before consuming it,
// which is what the end offsets below rely on.
class LevelScanner : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, LevelScanner> {
 public:
  LevelScanner(std::string_view text, rapidjson::MemoryStream& stream) : text_(text), stream_(stream) {}

  bool Null() { return scalar(Kind::Null); }
  bool Bool(bool) { return scalar(Kind::Bool); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return scalar(Kind::Number); }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    if (depth_ == 0) rootString_ = decodedText(str, length);
    return scalar(Kind::String);
  }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    if (depth_ == 1) {
      pendingKey_ = decodedText(str, length);
      // The value starts after the colon and any space around it.
      std::size_t at = skipSpace(text_, stream_.Tell());
      if (at < text_.size() && text_[at] == ':') ++at;
      pendingStart_ = skipSpace(text_, at);
    }
    return true;
  }
  bool StartObject() { return open(Kind::Object); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Kind::Array); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  [[nodiscard]] std::optional<std::string> StopReason() const { return stopReason_; }
  [[nodiscard]] FirstJsonValue Take() {
    FirstJsonValue first;
    first.value = RawJsonValue{rootKind_, text_.substr(rootStart_, rootEnd_ - rootStart_)};
    first.members = std::move(members_);
    first.end = rootEnd_;
    return first;
  }
  [[nodiscard]] const std::string& RootString() const { return rootString_; }

 private:
  bool scalar(Kind kind) {
    const std::size_t end = stream_.Tell();
    if (depth_ == 0) {
      rootKind_ = kind;
      rootStart_ = skipSpace(text_, 0);
      rootEnd_ = end;
    } else if (depth_ == 1 && rootKind_ == Kind::Object) {
      addMember(kind, end);
    }
    return true;
  }
  bool open(Kind kind) {
    if (depth_ >= kMaxDepth) {
      stopReason_ = depthError(stream_.Tell());
      return false;
    }
    if (depth_ == 0) {
      rootKind_ = kind;
      rootStart_ = stream_.Tell();
    } else if (depth_ == 1) {
      memberKind_ = kind;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    const std::size_t end = stream_.Tell() + 1;  // past the closing bracket
    if (depth_ == 0) {
      rootEnd_ = end;
    } else if (depth_ == 1 && rootKind_ == Kind::Object) {
      addMember(memberKind_, end);
    }
    return true;
  }
  void addMember(Kind kind, std::size_t end) {
    members_.push_back(RawJsonMember{std::move(pendingKey_),
                                     RawJsonValue{kind, text_.substr(pendingStart_, end - pendingStart_)}});
    pendingKey_.clear();
  }

  std::string_view text_;
  rapidjson::MemoryStream& stream_;
  std::size_t depth_ = 0;
  Kind rootKind_ = Kind::Null;
  std::size_t rootStart_ = 0;
  std::size_t rootEnd_ = 0;
  std::string rootString_;
  std::vector<RawJsonMember> members_;
  std::string pendingKey_;
  std::size_t pendingStart_ = 0;
  Kind memberKind_ = Kind::Null;
  std::optional<std::string> stopReason_;
};

// Builds the untyped value of one JSON text; containers under construction are on `open_`.
class ValueBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ValueBuilder> {
 public:
  bool Null() { return add(json::Value(nullptr)); }
  bool Bool(bool b) { return add(json::Value(b)); }
  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    auto number = NumberLiteralToDouble(std::string_view(str, length));
    if (!number) {
      stopReason_ = number.error().Message();
      return false;
    }
    return add(json::Value(*number));
  }
  bool String(const char* str, rapidjson::SizeType length, bool) { return add(json::Value(decodedText(str, length))); }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    pendingKey_ = decodedText(str, length);
    return true;
  }
  bool StartObject() { return open(json::Value(json::Object{})); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(json::Value(json::Array{})); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  [[nodiscard]] std::optional<std::string> StopReason() const { return stopReason_; }
  [[nodiscard]] json::Value Take() { return std::move(root_); }

 private:
  bool open(json::Value container) {
    if (open_.size() >= kMaxDepth) {
      stopReason_ = depthError(0);
      return false;
    }
    if (!add(std::move(container))) return false;
    open_.push_back(last_);
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  // Places `value` in the innermost open container (or as the root) and remembers where.
  bool add(json::Value value) {
    if (open_.empty()) {
      root_ = std::move(value);
      last_ = &root_;
    } else if (json::Value* parent = open_.back(); parent->IsArray()) {
      parent->AsArray().push_back(std::move(value));
      last_ = &parent->AsArray().back();
    } else {
      // Of repeated keys the last wins.
      auto [it, inserted] = parent->AsObject().insert_or_assign(std::move(pendingKey_), std::move(value));
      (void)inserted;
      last_ = &it->second;
      pendingKey_.clear();
    }
    return true;
  }

  json::Value root_;
  json::Value* last_ = nullptr;
  // Pointers stay valid: a container only grows while it is the innermost open one.
  std::vector<json::Value*> open_;
  std::string pendingKey_;
  std::optional<std::string> stopReason_;
};

Result<LevelScanner> scan(std::string_view text) {
  rapidjson::MemoryStream stream(text.data(), text.size());
  LevelScanner scanner(text, stream);
  auto end = parseWith(stream, scanner);
  if (!end) return Fail(end.error());
  return scanner;
}

}  // namespace

Result<FirstJsonValue> ParseFirstJsonValue(std::string_view bytes) {
  auto scanner = scan(bytes);
  if (!scanner) return Fail(scanner.error());
  return scanner->Take();
}

bool NothingButAClosingByteFollows(std::string_view bytes, std::size_t end) {
  const std::size_t next = skipSpace(bytes, end);
  return next == bytes.size() || bytes[next] == ']' || bytes[next] == '}';
}

bool EqualFoldKey(std::string_view key, std::string_view name) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  std::size_t k = 0;
  for (char expected : name) {
    if (k >= key.size()) return false;
    if (lower(key[k]) == lower(expected)) {
      ++k;
    } else if (lower(expected) == 's' && key.substr(k, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      k += 2;
    } else if (lower(expected) == 'k' && key.substr(k, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      k += 3;
    } else {
      return false;
    }
  }
  return k == key.size();
}

Result<double> NumberLiteralToDouble(std::string_view literal) {
  double value = 0;
  const char* end = literal.data() + literal.size();
  const auto [ptr, ec] = std::from_chars(literal.data(), end, value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; only overflow is refused.
    const std::string text(literal);
    const double nearest = std::strtod(text.c_str(), nullptr);
    if (std::isinf(nearest)) return Fail(fmt::format("json: number {} does not fit a 64-bit float", literal));
    return nearest;
  }
  if (ec != std::errc() || ptr != end) return Fail(fmt::format("json: invalid number literal {}", literal));
  return value;
}

Result<int64_t> NumberLiteralToInt64(std::string_view literal) {
  int64_t value = 0;
  const char* end = literal.data() + literal.size();
  const auto [ptr, ec] = std::from_chars(literal.data(), end, value);
  if (ec != std::errc() || ptr != end) return Fail(fmt::format("json: number {} is not a 64-bit integer", literal));
  return value;
}

vantrel::Status ToUntypedValue(const RawJsonValue& value, json::Value& out) {
  rapidjson::MemoryStream stream(value.text.data(), value.text.size());
  ValueBuilder builder;
  auto end = parseWith(stream, builder);
  if (!end) return Fail(end.error());
  out = builder.Take();
  return {};
}

namespace detail {

namespace {
std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}
}  // namespace

Error TypeMismatch(Kind kind, std::string_view where, std::string_view targetType) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", kindName(kind), where, targetType));
}

Error UnknownField(std::string_view key) { return Error(fmt::format("json: unknown field \"{}\"", key)); }

Result<std::vector<RawJsonMember>> MembersOf(const RawJsonValue& object) {
  auto scanner = scan(object.text);
  if (!scanner) return Fail(scanner.error());
  return scanner->Take().members;
}

vantrel::Status Assign(const RawJsonValue& value, std::string& target, std::string_view where) {
  if (value.kind == Kind::Null) return {};
  if (value.kind != Kind::String) return Fail(TypeMismatch(value.kind, where, "string"));
  auto scanner = scan(value.text);  // resolves the escapes
  if (!scanner) return Fail(scanner.error());
  target = scanner->RootString();
  return {};
}

vantrel::Status Assign(const RawJsonValue& value, bool& target, std::string_view where) {
  if (value.kind == Kind::Null) return {};
  if (value.kind != Kind::Bool) return Fail(TypeMismatch(value.kind, where, "bool"));
  target = value.text == "true";
  return {};
}

vantrel::Status Assign(const RawJsonValue& value, int64_t& target, std::string_view where) {
  if (value.kind == Kind::Null) return {};
  if (value.kind != Kind::Number) return Fail(TypeMismatch(value.kind, where, "int64"));
  auto number = NumberLiteralToInt64(value.text);
  if (!number) return Fail(Annotate(fmt::format("field {}", where), number.error()));
  target = *number;
  return {};
}

vantrel::Status Assign(const RawJsonValue& value, double& target, std::string_view where) {
  if (value.kind == Kind::Null) return {};
  if (value.kind != Kind::Number) return Fail(TypeMismatch(value.kind, where, "float64"));
  auto number = NumberLiteralToDouble(value.text);
  if (!number) return Fail(Annotate(fmt::format("field {}", where), number.error()));
  target = *number;
  return {};
}

vantrel::Status Assign(const RawJsonValue& value, json::Value& target, std::string_view where) {
  json::Value decoded;
  if (auto status = ToUntypedValue(value, decoded); !status) {
    return Fail(Annotate(fmt::format("field {}", where), status.error()));
  }
  target = std::move(decoded);
  return {};
}

}  // namespace detail

}  // namespace vantrel::http
