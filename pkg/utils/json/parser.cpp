#include "pkg/utils/json/parser.hpp"

#include "pkg/utils/json/number_format.hpp"
#include "pkg/utils/json/text_stream.hpp"
#include "pkg/utils/json/writer.hpp"
#include "pkg/utils/json/utf8.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::json {
namespace {

// The decimal exponent of the leading significant digit of a JSON number text
// ("0.001" -> -3, "12e5" -> 6), saturated far outside the double range. Used only to tell
// an underflow from an overflow when the conversion reports the value out of range.
long long leadingDecimalExponent(std::string_view text) {
  const auto isDigit = [&](size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
  size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
  const size_t integerStart = i;
  while (isDigit(i)) ++i;
  const auto integerDigits = static_cast<long long>(i - integerStart);
  std::optional<long long> leading;
  for (size_t k = integerStart; k < i && !leading; ++k) {
    if (text[k] != '0') leading = integerDigits - 1 - static_cast<long long>(k - integerStart);
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (long long position = -1; isDigit(i); --position, ++i) {
      if (!leading && text[i] != '0') leading = position;
    }
  }
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; isDigit(i); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return leading.value_or(0) + exponent;
}

// Names the number, shortened when long so that an error stays readable.
std::string outOfRange(std::string_view numberText) {
  constexpr size_t kShown = 32;
  std::string shown(numberText.substr(0, kShown));
  if (numberText.size() > kShown) shown += "...";
  return "number " + shown + " is out of the range of a double";
}

// The number text that starts at `offset` (the reader reports a too-large number there).
std::string_view numberTextAt(std::string_view text, size_t offset) {
  const size_t end = text.find_first_not_of("+-.0123456789eE", offset);
  return text.substr(offset, end == std::string_view::npos ? std::string_view::npos : end - offset);
}

// Builds a Value from the reader's events. Containers under construction live on an
// explicit stack, so deep input costs heap, not call stack. Strings and numbers are read
// from the stream, which keeps every string: each becomes its value without another copy.
class ValueBuilder {
 public:
  ValueBuilder(TextStream& stream, InvalidUtf8 strings)
      : stream_(stream), replaceInvalid_(strings == InvalidUtf8::Replace) {
    stream_.Keep(true);
  }

  bool Null() { return add(Value(nullptr)); }
  bool Bool(bool b) { return add(Value(b)); }
  bool Int(int) { return false; }  // numbers arrive as text (kParseNumbersAsStringsFlag)
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char*, rapidjson::SizeType length, bool) {
    Result<double> d = NumberFromText(stream_.Recent(length));
    if (!d) {
      failure_ = d.error().Message();
      return false;
    }
    return add(Value(*d));
  }
  bool String(const char*, rapidjson::SizeType, bool) { return add(Value(text())); }
  bool StartObject() { return open(Value(Object{})); }
  bool Key(const char*, rapidjson::SizeType, bool) {
    stack_.back().key = text();
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Value(Array{})); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  [[nodiscard]] const std::string& Failure() const { return failure_; }
  [[nodiscard]] Value TakeRoot() { return std::move(root_); }

 private:
  struct Frame {
    Value container;
    std::string key;  // the pending member key of an object
  };

  // The string just read.
  std::string text() { return replaceInvalid_ ? MakeValidUtf8(stream_.TakeKept()) : stream_.TakeKept(); }

  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.container.IsArray()) {
      top.container.AsArray().push_back(std::move(v));
    } else {
      // Assignment, not insertion: of repeated keys the last one wins.
      top.container.AsObject()[top.key] = std::move(v);
    }
    return true;
  }
  bool open(Value container) {
    if (stack_.size() >= kMaxDepth) {
      failure_ = "exceeded max depth of " + std::to_string(kMaxDepth) + " nested objects and arrays";
      return false;
    }
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }
  bool close() {
    Value done = std::move(stack_.back().container);
    stack_.pop_back();
    return add(std::move(done));
  }

  TextStream& stream_;
  bool replaceInvalid_;
  std::vector<Frame> stack_;
  Value root_;
  std::string failure_;
};

// Writes the stored text form of a value (see ParseTextForm) from the reader's events,
// failing exactly where and as ValueBuilder does. Arrays are written as they arrive; an
// object's members are gathered with their written values and set in key order at its end.
class TextFormBuilder {
 public:
  TextFormBuilder(TextStream& stream, InvalidUtf8 strings, size_t sizeHint)
      : stream_(stream), replaceInvalid_(strings == InvalidUtf8::Replace), sizeHint_(sizeHint) {
    stream_.Keep(true);
  }

  bool Null() {
    if (frames_.empty()) return true;  // no bytes
    return member([&](std::string& out) { out += jsonForm_ ? "null" : "<nil>"; });
  }
  bool Bool(bool b) {
    if (frames_.empty()) return root(b ? "true" : "false");
    return member([&](std::string& out) { out += b ? "true" : "false"; });
  }
  bool Int(int) { return false; }  // numbers arrive as text (kParseNumbersAsStringsFlag)
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char*, rapidjson::SizeType length, bool) {
    Result<double> d = NumberFromText(stream_.Recent(length));
    if (!d) {
      failure_ = d.error().Message();
      return false;
    }
    if (frames_.empty()) return root(FormatPositionalNumber(*d));
    return member([&](std::string& out) { out += jsonForm_ ? FormatJsonNumber(*d) : FormatDefaultNumber(*d); });
  }
  bool String(const char*, rapidjson::SizeType, bool) {
    std::string s = text();
    if (frames_.empty()) return root(std::move(s));
    return member([&](std::string& out) {
      if (jsonForm_) {
        AppendString(out, s);
      } else {
        out += s;
      }
    });
  }
  bool StartObject() { return open(true); }
  bool Key(const char*, rapidjson::SizeType, bool) {
    frames_.back().key = text();
    outs_.emplace_back();
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(false); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  [[nodiscard]] const std::string& Failure() const { return failure_; }
  [[nodiscard]] std::string TakeText() { return std::move(root_); }

 private:
  using Member = std::pair<std::string, std::string>;  // key, written value
  struct Frame {
    bool isObject = false;
    size_t count = 0;  // elements written, for an array
    std::vector<Member> members;
    std::string key;  // the pending member key, for an object
  };

  std::string text() { return replaceInvalid_ ? MakeValidUtf8(stream_.TakeKept()) : stream_.TakeKept(); }

  bool root(std::string bytes) {
    root_ = std::move(bytes);
    return true;
  }

  // Writes one value inside the current container, where outs_.back() receives it.
  template <class Write>
  bool member(Write write) {
    beforeValue();
    write(outs_.back());
    afterValue();
    return true;
  }
  void beforeValue() {
    Frame& top = frames_.back();
    if (!top.isObject && top.count++ > 0) outs_.back().push_back(jsonForm_ ? ',' : ' ');
  }
  // A member value is complete: it leaves its own text for the object's list.
  void afterValue() {
    Frame& top = frames_.back();
    if (!top.isObject) return;
    top.members.emplace_back(std::move(top.key), std::move(outs_.back()));
    outs_.pop_back();
  }

  bool open(bool isObject) {
    if (frames_.size() >= kMaxDepth) {
      failure_ = "exceeded max depth of " + std::to_string(kMaxDepth) + " nested objects and arrays";
      return false;
    }
    if (frames_.empty()) {
      // The root's kind decides the form of everything inside: JSON under an object, the
      // default text form under an array.
      jsonForm_ = isObject;
      outs_.emplace_back();
      if (!isObject) outs_.back().reserve(sizeHint_);
    } else {
      beforeValue();
    }
    if (!isObject) outs_.back().push_back('[');
    frames_.push_back(Frame{isObject, 0, {}, {}});
    return true;
  }
  bool close() {
    Frame done = std::move(frames_.back());
    frames_.pop_back();
    if (done.isObject) {
      writeObject(done.members, outs_.back());
    } else {
      outs_.back().push_back(']');
    }
    if (frames_.empty()) {
      root_ = std::move(outs_.back());
      outs_.clear();
      return true;
    }
    afterValue();
    return true;
  }

  // The members in key order, of repeated keys the last, as {"k":v,...} or map[k:v ...].
  void writeObject(std::vector<Member>& members, std::string& out) {
    std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.first < b.first; });
    std::vector<Member*> kept;
    for (size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
      kept.push_back(&members[i]);
    }
    const auto head = [&](const Member& m, bool first) {
      std::string h = first ? (jsonForm_ ? "{" : "map[") : (jsonForm_ ? "," : " ");
      if (jsonForm_) {
        AppendString(h, m.first);
      } else {
        h += m.first;
      }
      h.push_back(':');
      return h;
    };
    size_t i = 0;
    if (out.empty() && !kept.empty()) {
      // Into an empty text the first value's own text is extended: a large member is not copied.
      Member& first = *kept[0];
      first.second.insert(0, head(first, true));
      out = std::move(first.second);
      i = 1;
    } else if (kept.empty()) {
      out += jsonForm_ ? "{" : "map[";
    }
    for (; i < kept.size(); ++i) {
      out += head(*kept[i], i == 0);
      out += kept[i]->second;
    }
    out += jsonForm_ ? "}" : "]";
  }

  TextStream& stream_;
  bool replaceInvalid_;
  size_t sizeHint_;
  bool jsonForm_ = false;
  std::vector<Frame> frames_;
  // The texts being written: the root container's, and one per member value in progress.
  std::vector<std::string> outs_;
  std::string root_;
  std::string failure_;
};

// In situ over a TextStream: the reader copies no string onto its own stack.
constexpr unsigned kParseFlags = rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag |
                                 rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;

Error parseError(size_t offset, std::string_view what) {
  return Error("invalid JSON at offset " + std::to_string(offset) + ": " + std::string(what));
}

}  // namespace

Result<double> NumberFromText(std::string_view text) {
  double d = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc() && ptr == text.data() + text.size()) return d;
  if (ec == std::errc::result_out_of_range && leadingDecimalExponent(text) < 0) {
    return std::copysign(0.0, text.front() == '-' ? -1.0 : 1.0);
  }
  return Fail(outOfRange(text));
}

namespace {

// Runs the reader over the first value of `text` into `builder`; the error names what the
// reader or the builder refused, and where.
template <class Builder>
Status readInto(std::string_view text, TextStream& stream, Builder& builder) {
  rapidjson::Reader reader;
  rapidjson::ParseResult ok = reader.Parse<kParseFlags>(stream, builder);
  if (ok) return {};
  if (!builder.Failure().empty()) return Fail(parseError(ok.Offset(), builder.Failure()));
  // The reader refuses some numbers itself before they reach the builder.
  if (ok.Code() == rapidjson::kParseErrorNumberTooBig) {
    return Fail(parseError(ok.Offset(), outOfRange(numberTextAt(text, ok.Offset()))));
  }
  return Fail(parseError(ok.Offset(), rapidjson::GetParseError_En(ok.Code())));
}

}  // namespace

Result<Parsed> Parse(std::string_view text, InvalidUtf8 strings) {
  TextStream stream(text);
  ValueBuilder builder(stream, strings);
  if (auto read = readInto(text, stream, builder); !read) return Fail(read.error());
  Result<Parsed> out(std::in_place);
  out->value = builder.TakeRoot();
  out->end = stream.Tell();
  return out;
}

Result<std::string> ParseTextForm(std::string_view text, InvalidUtf8 strings) {
  TextStream stream(text);
  TextFormBuilder builder(stream, strings, text.size());
  if (auto read = readInto(text, stream, builder); !read) return Fail(read.error());
  return builder.TakeText();
}

Result<Value> ParseWhole(std::string_view text) {
  Result<Parsed> parsed = Parse(text);
  if (!parsed) return Fail(parsed.error());
  size_t i = parsed->end;
  while (i < text.size() && IsJsonWhitespace(text[i])) ++i;
  if (i != text.size()) return Fail(parseError(i, "unexpected text after the value"));
  return std::move(parsed->value);
}

}  // namespace vantrel::json
