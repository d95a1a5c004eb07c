/*
 * Splits the first JSON value of a text into raw spans and turns such spans into typed fields.
 * `scan` runs a rapidjson reader with LevelScanner as its handler, which records the root value
 * and the spans of its direct members or elements; the Assign overloads scan a span again when
 * they need what is inside it. Spans are views into the caller's text, which must stay alive and
 * unchanged while they are used. A StoredText can be put off: Assign notes where its bytes stand,
 * and DeferredTexts::Resolve fills it later, when the input buffer may be taken apart.
 */
#include "pkg/utils/http/json_decode.hpp"

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <optional>

#include "pkg/utils/json/parser.hpp"
#include "pkg/utils/json/text_stream.hpp"
#include "pkg/utils/json/utf8.hpp"

namespace vantrel::http {

namespace {

using Kind = RawJsonValue::Kind;

using json::kMaxDepth;
// In situ over a json::TextStream: only the strings the scanner keeps cost memory.
constexpr unsigned kParseFlags = rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag |
                                 rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t skipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && isJsonSpace(text[at])) ++at;
  return at;
}

// Runs the reader over the first value of `text`; the handler tells why it stopped, if it did.
template <class Handler>
Result<std::size_t> parseWith(json::TextStream& stream, Handler& handler) {
  rapidjson::Reader reader;
  // The flags make the reader stop after one value instead of failing on what follows, pass
  // numbers on as text, so that large integers are not rounded, and track nesting on its own stack
  // instead of by recursion.
  const rapidjson::ParseResult result = reader.Parse<kParseFlags>(stream, handler);
  if (result) return stream.Tell();
  // A handler that returns false makes the reader report a mere termination, so the handler's own
  // reason is asked for first.
  if (auto stopped = handler.StopReason()) return Fail(*stopped);
  // Text that is empty or holds only whitespace ends up here.
  if (result.Code() == rapidjson::kParseErrorDocumentEmpty) return Fail("unexpected end of JSON input");
  return Fail(fmt::format("json: {} (offset {})", rapidjson::GetParseError_En(result.Code()), result.Offset()));
}

// The decoded text of the JSON string just read: every byte that does not begin a valid
// UTF-8 sequence becomes U+FFFD, so that what is stored is always valid UTF-8.
std::string decodedText(json::TextStream& stream) { return json::MakeValidUtf8(stream.TakeKept()); }

std::string depthError(std::size_t offset) {
  return fmt::format("json: exceeded max depth of {} at offset {}", kMaxDepth, offset);
}

// Notes the first value's kind and span, its contents for a string, and for an object the
// span of each member value; deeper levels are checked by the reader but not kept, and
// neither are the strings of member values (a payload may be as large as the request).
//
// The reader reports a scalar once it has consumed it and a bracket before consuming it,
// which is what the end offsets below rely on.
class LevelScanner : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, LevelScanner> {
 public:
  // The first string may be the root value itself, so the stream must be told to keep it before
  // the reader starts.
  LevelScanner(std::string_view text, json::TextStream& stream) : text_(text), stream_(stream) { keepWhatIsNeeded(); }

  bool Null() { return scalar(Kind::Null); }
  bool Bool(bool) { return scalar(Kind::Bool); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return scalar(Kind::Number); }
  bool String(const char*, rapidjson::SizeType, bool) {
    // A string inside a member or element is recorded only as a span; its text is decoded when
    // that span is scanned as a root of its own.
    if (depth_ == 0) rootString_ = decodedText(stream_);
    return scalar(Kind::String);
  }
  bool Key(const char*, rapidjson::SizeType, bool) {
    if (depth_ == 1) {
      pendingKey_ = decodedText(stream_);
      awaitingKey_ = false;
      // The value starts after the colon and any space around it.
      std::size_t at = skipSpace(text_, stream_.Tell());
      // In `{"a" : 12}` Tell is 4 after the key, the colon stands at 5 and pendingStart_ becomes
      // 7. The number then ends at 9, which gives the span `12`.
      if (at < text_.size() && text_[at] == ':') ++at;
      pendingStart_ = skipSpace(text_, at);
    }
    // With awaitingKey_ now false, a string that follows as this key's value is not kept.
    keepWhatIsNeeded();
    return true;
  }
  bool StartObject() { return open(Kind::Object); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Kind::Array); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  [[nodiscard]] std::optional<std::string> StopReason() const { return stopReason_; }
  // Moves the lists out, so it is meant to be called once, after a parse that succeeded.
  [[nodiscard]] FirstJsonValue Take() {
    FirstJsonValue first;
    first.value = RawJsonValue{rootKind_, text_.substr(rootStart_, rootEnd_ - rootStart_)};
    first.members = std::move(members_);
    first.elements = std::move(elements_);
    first.end = rootEnd_;
    return first;
  }
  [[nodiscard]] std::string TakeRootString() { return std::move(rootString_); }

 private:
  // The next string is kept only when it is the root value or a key of the root object.
  void keepWhatIsNeeded() { stream_.Keep(depth_ == 0 || (depth_ == 1 && rootKind_ == Kind::Object && awaitingKey_)); }

  bool scalar(Kind kind) {
    const std::size_t end = stream_.Tell();
    if (depth_ == 0) {
      rootKind_ = kind;
      // The reader is already past the scalar when it reports it, so the start is found again from
      // the front: `  12` starts at 2 and ends at 4.
      rootStart_ = skipSpace(text_, 0);
      rootEnd_ = end;
    } else if (depth_ == 1 && rootKind_ == Kind::Object) {
      addMember(kind, end);
    } else if (depth_ == 1 && rootKind_ == Kind::Array) {
      addElement(kind, end);
    }
    // Must follow addMember, which sets awaitingKey_ again; otherwise the next key's text would
    // not be kept.
    keepWhatIsNeeded();
    return true;
  }
  bool open(Kind kind) {
    // depth_ counts the brackets already open, so kMaxDepth levels are accepted and the next
    // bracket stops the reader.
    if (depth_ >= kMaxDepth) {
      stopReason_ = depthError(stream_.Tell());
      return false;
    }
    if (depth_ == 0) {
      rootKind_ = kind;
      rootStart_ = stream_.Tell();
      awaitingKey_ = kind == Kind::Object;
      elementsFrom_ = rootStart_ + 1;  // past the opening bracket
    } else if (depth_ == 1) {
      // Remembered for close, which is not told the kind of a direct child that ends. Deeper
      // brackets open at depth 2 or more and leave it alone.
      memberKind_ = kind;
    }
    ++depth_;
    keepWhatIsNeeded();
    return true;
  }
  bool close() {
    // Lowered first, so that 0 below means the root has ended and 1 that one of its direct
    // children has. In `{"a":[1]}` the inner bracket closes at offset 7, so the member's span runs
    // from 5 to 8 and is `[1]`.
    --depth_;
    const std::size_t end = stream_.Tell() + 1;  // past the closing bracket
    if (depth_ == 0) {
      rootEnd_ = end;
    } else if (depth_ == 1 && rootKind_ == Kind::Object) {
      addMember(memberKind_, end);
    } else if (depth_ == 1 && rootKind_ == Kind::Array) {
      addElement(memberKind_, end);
    }
    keepWhatIsNeeded();
    return true;
  }
  void addMember(Kind kind, std::size_t end) {
    // Repeated keys are not merged: each occurrence becomes a member of its own, in text order.
    members_.push_back(
        RawJsonMember{std::move(pendingKey_), RawJsonValue{kind, text_.substr(pendingStart_, end - pendingStart_)}});
    pendingKey_.clear();
    awaitingKey_ = true;
  }
  // An element starts after the previous one (or the opening bracket), a comma and any space.
  void addElement(Kind kind, std::size_t end) {
    // No event announces an element, so its start is worked out once it has ended. In `[1, 2]` the
    // first runs from 1 to 2; the second search begins at 2, passes the comma and the space, and
    // gives 4 to 5.
    std::size_t start = skipSpace(text_, elementsFrom_);
    if (start < text_.size() && text_[start] == ',') start = skipSpace(text_, start + 1);
    elements_.push_back(RawJsonValue{kind, text_.substr(start, end - start)});
    elementsFrom_ = end;
  }

  std::string_view text_;
  json::TextStream& stream_;
  // Brackets open around the next token: 0 at the root, 1 directly inside it.
  std::size_t depth_ = 0;
  // True while the next string directly inside a root object is a key and not a value.
  bool awaitingKey_ = false;
  Kind rootKind_ = Kind::Null;
  std::size_t rootStart_ = 0;
  std::size_t rootEnd_ = 0;
  std::string rootString_;
  std::vector<RawJsonMember> members_;
  std::vector<RawJsonValue> elements_;
  // Where the search for the next element begins: past the opening bracket, then at the end of the
  // last element.
  std::size_t elementsFrom_ = 0;
  std::string pendingKey_;
  std::size_t pendingStart_ = 0;
  Kind memberKind_ = Kind::Null;
  std::optional<std::string> stopReason_;
};

// What scanning the first value of a text found.
struct Scanned {
  // Its spans point into the scanned text, not into this struct.
  FirstJsonValue first;
  std::string rootString;  // the decoded text when the value is a string
};

// Treats `text` as a root of its own, so scanning a member's span yields that member's direct
// children, or its decoded text when it is a string.
Result<Scanned> scan(std::string_view text) {
  json::TextStream stream(text);
  LevelScanner scanner(text, stream);
  auto end = parseWith(stream, scanner);
  if (!end) return Fail(end.error());
  std::string rootString = scanner.TakeRootString();
  return Scanned{scanner.Take(), std::move(rootString)};
}

}  // namespace

Result<FirstJsonValue> ParseFirstJsonValue(std::string_view bytes) {
  auto scanned = scan(bytes);
  if (!scanned) return Fail(scanned.error());
  return std::move(scanned->first);
}

bool NothingButAClosingByteFollows(std::string_view bytes, std::size_t end) {
  // Only the first byte after the space is judged: `{} ]` passes, `{} 1` does not.
  const std::size_t next = skipSpace(bytes, end);
  return next == bytes.size() || bytes[next] == ']' || bytes[next] == '}';
}

bool EqualFoldKey(std::string_view key, std::string_view name) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  // `k` advances by the width of what matched, so key and name may differ in length. For the name
  // "Task", the key "Ta", U+017F, "k" takes 5 bytes: `k` goes 1, 2, 4, 5 and ends at the key's
  // size. The two special letters are recognised in the key only.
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
  // Bytes left over mean that the name matched only the beginning of the key.
  return k == key.size();
}

Result<double> NumberLiteralToDouble(std::string_view literal) {
  auto number = json::NumberFromText(literal);
  if (!number) return Fail(Annotate("json", number.error()));
  return *number;
}

Result<int64_t> NumberLiteralToInt64(std::string_view literal) {
  int64_t value = 0;
  const char* end = literal.data() + literal.size();
  const auto [ptr, ec] = std::from_chars(literal.data(), end, value);
  // from_chars stops at the first character that cannot belong to an integer, so 1.0 and 1e3 leave
  // `ptr` short of the end and are refused. 9223372036854775808, one past the largest value, is
  // reported through `ec`.
  if (ec != std::errc() || ptr != end) return Fail(fmt::format("json: number {} is not a 64-bit integer", literal));
  return value;
}

vantrel::Status ToUntypedValue(const RawJsonValue& value, json::Value& out) {
  auto parsed = json::Parse(value.text, json::InvalidUtf8::Replace);
  if (!parsed) return Fail(Annotate("json", parsed.error()));
  // Written only after a successful parse, so a failure leaves `out` as it was.
  out = std::move(parsed->value);
  return {};
}

void DeferredTexts::Note(StoredText& target, std::string_view bytes) {
  // A repeated key can bring the same target here twice; dropping the earlier note lets the last
  // occurrence win.
  Forget(target);
  // `bytes` must lie inside the text that starts at base_. The offset stays valid when the string
  // is moved, where a pointer might not.
  noted_.push_back(Noted{&target, static_cast<std::size_t>(bytes.data() - base_), bytes.size()});
}

void DeferredTexts::Forget(const StoredText& target) {
  std::erase_if(noted_, [&](const Noted& n) { return n.target == &target; });
}

void DeferredTexts::Resolve(std::string&& input) {
  // With nothing noted the input is left untouched.
  if (noted_.empty()) return;
  // The targets before the last get copies, and must get them while the input is still whole,
  // since the last one takes over its buffer.
  for (std::size_t i = 0; i + 1 < noted_.size(); ++i) {
    noted_[i].target->Bytes.assign(input, noted_[i].from, noted_[i].size);
  }
  const Noted last = noted_.back();
  // Cuts the tail, then the front. In `{"p":"hello"}` the text has from 6 and size 5: the resize
  // to 11 drops the closing quote and brace, and the erase of 6 bytes leaves `hello`.
  input.resize(last.from + last.size);
  input.erase(0, last.from);
  last.target->Bytes = std::move(input);
  noted_.clear();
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

// A value that is not an object gives an empty list, not an error, because only an object root
// adds members.
Result<std::vector<RawJsonMember>> MembersOf(const RawJsonValue& object) {
  auto scanned = scan(object.text);
  if (!scanned) return Fail(scanned.error());
  return std::move(scanned->first.members);
}

Result<std::vector<RawJsonValue>> ElementsOf(const RawJsonValue& array) {
  auto scanned = scan(array.text);
  if (!scanned) return Fail(scanned.error());
  return std::move(scanned->first.elements);
}

vantrel::Status Assign(const RawJsonValue& value, JsonElements& target, std::string_view where) {
  // A null succeeds and leaves the target as it was, here and in the string, bool, int64 and
  // double overloads.
  if (value.kind == Kind::Null) return {};
  if (value.kind != Kind::Array) return Fail(TypeMismatch(value.kind, where, "array"));
  auto elements = ElementsOf(value);
  if (!elements) return Fail(elements.error());
  // The items remain views into the text behind `value`, so that text must outlive their use.
  target.Items = std::move(*elements);
  return {};
}

vantrel::Status Assign(const RawJsonValue& value, std::string& target, std::string_view where) {
  if (value.kind == Kind::Null) return {};
  if (value.kind != Kind::String) return Fail(TypeMismatch(value.kind, where, "string"));
  auto scanned = scan(value.text);  // resolves the escapes
  if (!scanned) return Fail(scanned.error());
  target = std::move(scanned->rootString);
  return {};
}

vantrel::Status Assign(const RawJsonValue& value, bool& target, std::string_view where) {
  if (value.kind == Kind::Null) return {};
  if (value.kind != Kind::Bool) return Fail(TypeMismatch(value.kind, where, "bool"));
  // The kind test leaves only `true` and `false` as possible texts.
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
  // This overload takes every kind, null included. Decoding into a local keeps the target
  // unchanged on failure.
  json::Value decoded;
  if (auto status = ToUntypedValue(value, decoded); !status) {
    return Fail(Annotate(fmt::format("field {}", where), status.error()));
  }
  target = std::move(decoded);
  return {};
}

vantrel::Status Assign(const RawJsonValue& value, StoredText& target, std::string_view where) {
  if (value.deferred != nullptr) {
    if (value.kind == Kind::String) {
      // Already checked by the scan: without a backslash the string's bytes are its text.
      const std::string_view inner = value.text.substr(1, value.text.size() - 2);
      // An escape such as `\n`, or a byte that is not valid UTF-8, makes the text differ from the
      // raw bytes, so such a string is decoded below instead.
      if (inner.find('\\') == std::string_view::npos && json::IsValidUtf8(inner)) {
        value.deferred->Note(target, inner);
        // Emptied so that no earlier value shows until Resolve fills it.
        target.Bytes.clear();
        return {};
      }
    }
    // An earlier occurrence of the same key may have left a note, and Resolve would write its
    // bytes over the value decoded here.
    value.deferred->Forget(target);
  }
  auto bytes = json::ParseTextForm(value.text, json::InvalidUtf8::Replace);
  if (!bytes) return Fail(Annotate(fmt::format("field {}", where), Annotate("json", bytes.error())));
  target.Bytes = std::move(*bytes);
  return {};
}

}  // namespace detail

}  // namespace vantrel::http
