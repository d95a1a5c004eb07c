#include "pkg/utils/http/json_decode.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace vantrel::http {

namespace {

constexpr std::size_t kMaxDepth = 10000;

// Builds a JsonNode tree from the reader's events; containers are open on `open_`.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  bool Null() { return Add(JsonNode{}); }
  bool Bool(bool b) {
    JsonNode node;
    node.kind = JsonNode::Kind::Bool;
    node.boolean = b;
    return Add(std::move(node));
  }
  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    JsonNode node;
    node.kind = JsonNode::Kind::Number;
    node.text.assign(str, length);
    return Add(std::move(node));
  }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    JsonNode node;
    node.kind = JsonNode::Kind::String;
    node.text.assign(str, length);
    return Add(std::move(node));
  }
  bool StartObject() { return Open(JsonNode::Kind::Object); }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    pendingKey_.assign(str, length);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(JsonNode::Kind::Array); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  [[nodiscard]] bool TooDeep() const { return tooDeep_; }
  [[nodiscard]] JsonNode TakeRoot() { return std::move(root_); }

 private:
  bool Open(JsonNode::Kind kind) {
    if (open_.size() >= kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    JsonNode node;
    node.kind = kind;
    if (!Add(std::move(node))) return false;
    open_.push_back(last_);
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }
  // Places `node` in the innermost open container (or as the root) and remembers where.
  bool Add(JsonNode node) {
    if (open_.empty()) {
      root_ = std::move(node);
      last_ = &root_;
    } else if (JsonNode* parent = open_.back(); parent->kind == JsonNode::Kind::Array) {
      parent->items.push_back(std::move(node));
      last_ = &parent->items.back();
    } else {
      parent->members.emplace_back(std::move(pendingKey_), std::move(node));
      last_ = &parent->members.back().second;
    }
    return true;
  }

  JsonNode root_;
  JsonNode* last_ = nullptr;
  // Pointers stay valid: a container only grows while it is the innermost open one.
  std::vector<JsonNode*> open_;
  std::string pendingKey_;
  bool tooDeep_ = false;
};

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

Result<FirstJsonValue> ParseFirstJsonValue(std::string_view bytes) {
  rapidjson::MemoryStream stream(bytes.data(), bytes.size());
  TreeBuilder builder;
  rapidjson::Reader reader;
  constexpr unsigned kFlags =
      rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
  if (!result) {
    if (builder.TooDeep()) return Fail(fmt::format("json: exceeded max depth of {} at offset {}", kMaxDepth, result.Offset()));
    if (result.Code() == rapidjson::kParseErrorDocumentEmpty) return Fail("unexpected end of JSON input");
    return Fail(fmt::format("json: {} (offset {})", rapidjson::GetParseError_En(result.Code()), result.Offset()));
  }
  return FirstJsonValue{builder.TakeRoot(), stream.Tell()};
}

bool NothingButAClosingByteFollows(std::string_view bytes, std::size_t end) {
  std::size_t i = end;
  while (i < bytes.size() && IsJsonSpace(bytes[i])) ++i;
  return i == bytes.size() || bytes[i] == ']' || bytes[i] == '}';
}

bool EqualFoldKey(std::string_view key, std::string_view name) {
  std::size_t k = 0;
  for (char expected : name) {
    if (k >= key.size()) return false;
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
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

Result<double> NumberLiteralToDouble(const std::string& literal) {
  double value = 0;
  const char* end = literal.data() + literal.size();
  const auto [ptr, ec] = std::from_chars(literal.data(), end, value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; only overflow is refused, an
    // underflowing literal is the nearest float (zero or a subnormal).
    const double nearest = std::strtod(literal.c_str(), nullptr);
    if (std::isinf(nearest)) return Fail(fmt::format("json: number {} does not fit a 64-bit float", literal));
    return nearest;
  }
  if (ec != std::errc() || ptr != end) return Fail(fmt::format("json: invalid number literal {}", literal));
  return value;
}

Result<int64_t> NumberLiteralToInt64(const std::string& literal) {
  int64_t value = 0;
  const char* end = literal.data() + literal.size();
  const auto [ptr, ec] = std::from_chars(literal.data(), end, value);
  if (ec != std::errc() || ptr != end) {
    return Fail(fmt::format("json: number {} is not a 64-bit integer", literal));
  }
  return value;
}

namespace {

bool isContainer(const JsonNode& node) {
  return node.kind == JsonNode::Kind::Array || node.kind == JsonNode::Kind::Object;
}

// The untyped value of a node that is not a container.
Result<json::Value> scalarValue(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Bool:
      return json::Value(node.boolean);
    case JsonNode::Kind::Number: {
      auto number = NumberLiteralToDouble(node.text);
      if (!number) return Fail(number.error());
      return json::Value(*number);
    }
    case JsonNode::Kind::String:
      return json::Value(node.text);
    default:
      return json::Value(nullptr);
  }
}

// A container whose untyped value is being filled: `next` counts the children done.
struct UntypedFrame {
  const JsonNode* node;
  std::size_t next;
  json::Value value;
};

UntypedFrame openFrame(const JsonNode& node) {
  if (node.kind == JsonNode::Kind::Object) return {&node, 0, json::Value(json::Object{})};
  json::Array items;
  items.reserve(node.items.size());
  return {&node, 0, json::Value(std::move(items))};
}

// The frame's next child, or nullptr when every child is done.
const JsonNode* nextChild(const UntypedFrame& frame) {
  if (frame.node->kind == JsonNode::Kind::Array) {
    return frame.next < frame.node->items.size() ? &frame.node->items[frame.next] : nullptr;
  }
  return frame.next < frame.node->members.size() ? &frame.node->members[frame.next].second : nullptr;
}

// Stores the value of the frame's next child: items in order, members by key with the
// last repeat winning.
void addChild(UntypedFrame& frame, json::Value child) {
  if (frame.node->kind == JsonNode::Kind::Array) {
    frame.value.AsArray().push_back(std::move(child));
  } else {
    frame.value.AsObject().insert_or_assign(frame.node->members[frame.next].first, std::move(child));
  }
  ++frame.next;
}

}  // namespace

Status ToUntypedValue(const JsonNode& node, json::Value& out) {
  if (!isContainer(node)) {
    auto value = scalarValue(node);
    if (!value) return Fail(value.error());
    out = std::move(*value);
    return {};
  }
  // Containers being filled, innermost last: deep input costs heap, not call stack.
  std::vector<UntypedFrame> open;
  open.push_back(openFrame(node));
  while (true) {
    const JsonNode* child = nextChild(open.back());
    if (child == nullptr) {
      json::Value finished = std::move(open.back().value);
      open.pop_back();
      if (open.empty()) {
        out = std::move(finished);
        return {};
      }
      addChild(open.back(), std::move(finished));
    } else if (isContainer(*child)) {
      open.push_back(openFrame(*child));
    } else {
      auto value = scalarValue(*child);
      if (!value) return Fail(value.error());
      addChild(open.back(), std::move(*value));
    }
  }
}

namespace detail {

std::string_view KindName(JsonNode::Kind kind) {
  switch (kind) {
    case JsonNode::Kind::Null:
      return "null";
    case JsonNode::Kind::Bool:
      return "bool";
    case JsonNode::Kind::Number:
      return "number";
    case JsonNode::Kind::String:
      return "string";
    case JsonNode::Kind::Array:
      return "array";
    case JsonNode::Kind::Object:
      return "object";
  }
  return "value";
}

Error TypeMismatch(const JsonNode& node, std::string_view where, std::string_view targetType) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(node.kind), where, targetType));
}

Error UnknownField(std::string_view key) { return Error(fmt::format("json: unknown field \"{}\"", key)); }

Status Assign(const JsonNode& node, std::string& target, std::string_view where) {
  if (node.kind == JsonNode::Kind::Null) return {};
  if (node.kind != JsonNode::Kind::String) return Fail(TypeMismatch(node, where, "string"));
  target = node.text;
  return {};
}

Status Assign(const JsonNode& node, bool& target, std::string_view where) {
  if (node.kind == JsonNode::Kind::Null) return {};
  if (node.kind != JsonNode::Kind::Bool) return Fail(TypeMismatch(node, where, "bool"));
  target = node.boolean;
  return {};
}

Status Assign(const JsonNode& node, int64_t& target, std::string_view where) {
  if (node.kind == JsonNode::Kind::Null) return {};
  if (node.kind != JsonNode::Kind::Number) return Fail(TypeMismatch(node, where, "int64"));
  auto value = NumberLiteralToInt64(node.text);
  if (!value) return Fail(Annotate(fmt::format("field {}", where), value.error()));
  target = *value;
  return {};
}

Status Assign(const JsonNode& node, double& target, std::string_view where) {
  if (node.kind == JsonNode::Kind::Null) return {};
  if (node.kind != JsonNode::Kind::Number) return Fail(TypeMismatch(node, where, "float64"));
  auto value = NumberLiteralToDouble(node.text);
  if (!value) return Fail(Annotate(fmt::format("field {}", where), value.error()));
  target = *value;
  return {};
}

Status Assign(const JsonNode& node, json::Value& target, std::string_view where) {
  json::Value value;
  if (auto status = ToUntypedValue(node, value); !status) {
    return Fail(Annotate(fmt::format("field {}", where), status.error()));
  }
  target = std::move(value);
  return {};
}

}  // namespace detail

}  // namespace vantrel::http
