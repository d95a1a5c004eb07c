#include "pkg/utils/json/parser.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "pkg/utils/json/number_format.hpp"
#include "pkg/utils/json/text_stream.hpp"
#include "pkg/utils/json/utf8.hpp"
#include "pkg/utils/json/writer.hpp"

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

// The reader's typed number events, which never come: numbers arrive as text
// (kParseNumbersAsStringsFlag), through RawNumber.
struct NumbersAsText {
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
};

// Builds a Value from the reader's events. Containers under construction live on an
// explicit stack, so deep input costs heap, not call stack. Strings and numbers are read
// from the stream, which keeps every string: each becomes its value without another copy.
class ValueBuilder : public NumbersAsText {
 public:
  ValueBuilder(TextStream& stream, InvalidUtf8 strings)
      : stream_(stream), replaceInvalid_(strings == InvalidUtf8::Replace) {
    stream_.Keep(true);
  }

  bool Null() { return add(Value(nullptr)); }
  bool Bool(bool b) { return add(Value(b)); }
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
// failing exactly where and as ValueBuilder does. Arrays are written as they arrive. An
// object's keys and written member values are gathered in one text of its own, and set in
// key order into the enclosing text at its end.
class TextFormBuilder : public NumbersAsText {
 public:
  TextFormBuilder(TextStream& stream, InvalidUtf8 strings, size_t sizeHint)
      : stream_(stream), replaceInvalid_(strings == InvalidUtf8::Replace), sizeHint_(sizeHint) {
    stream_.Keep(true);
  }

  bool Null() {
    if (frames_.empty()) return true;  // no bytes
    return scalar(jsonForm_ ? "null" : "<nil>");
  }
  bool Bool(bool b) {
    const std::string_view text = b ? "true" : "false";
    if (frames_.empty()) return root(std::string(text));
    return scalar(text);
  }
  bool RawNumber(const char*, rapidjson::SizeType length, bool) {
    const std::string_view literal = stream_.Recent(length);
    if (!frames_.empty() && writesAsItStands(literal)) return scalar(literal);
    Result<double> d = NumberFromText(literal);
    if (!d) {
      failure_ = d.error().Message();
      return false;
    }
    if (frames_.empty()) return root(FormatPositionalNumber(*d));
    return scalar(jsonForm_ ? FormatJsonNumber(*d) : FormatDefaultNumber(*d));
  }
  bool String(const char*, rapidjson::SizeType, bool) {
    std::string s = text();
    if (frames_.empty()) return root(std::move(s));
    beforeValue();
    if (jsonForm_) {
      AppendString(target(), s);
    } else {
      target() += s;
    }
    afterValue();
    return true;
  }
  bool StartObject() { return open(true); }
  bool Key(const char*, rapidjson::SizeType, bool) {
    Frame& top = frames_.back();
    const size_t keyAt = top.text.size();
    top.text += text();
    top.members.push_back(Member{keyAt, top.text.size(), top.text.size()});
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(false); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  [[nodiscard]] const std::string& Failure() const { return failure_; }
  [[nodiscard]] std::string TakeText() { return std::move(root_); }

 private:
  // Offsets into the object's text: its key from keyAt, its written value from valueAt to end.
  struct Member {
    size_t keyAt;
    size_t valueAt;
    size_t end;
  };
  struct Frame {
    bool isObject = false;
    size_t count = 0;             // elements written, for an array
    std::string* out = nullptr;   // where the values inside are written
    std::string* into = nullptr;  // where an object's own text goes once it is complete
    std::string text;             // an object's keys and member values
    std::vector<Member> members;  // an object's, in the order they came
  };

  std::string text() { return replaceInvalid_ ? MakeValidUtf8(stream_.TakeKept()) : stream_.TakeKept(); }

  bool root(std::string bytes) {
    root_ = std::move(bytes);
    return true;
  }

  std::string& target() { return *frames_.back().out; }

  // Whether a number inside a container is written exactly as its literal: a whole number
  // without a leading zero whose double is exact and whose form is positional, up to 6
  // digits in the default form (1e+06 is the first with an exponent) and 15 in JSON.
  [[nodiscard]] bool writesAsItStands(std::string_view literal) const {
    if (!literal.empty() && literal.front() == '-') literal.remove_prefix(1);
    const size_t maxDigits = jsonForm_ ? 15 : 6;
    if (literal.empty() || literal.size() > maxDigits) return false;
    if (literal.front() == '0') return literal.size() == 1;
    return std::all_of(literal.begin(), literal.end(), [](char c) { return c >= '0' && c <= '9'; });
  }

  bool scalar(std::string_view text) {
    beforeValue();
    target() += text;
    afterValue();
    return true;
  }
  void beforeValue() {
    Frame& top = frames_.back();
    if (!top.isObject && top.count++ > 0) top.out->push_back(jsonForm_ ? ',' : ' ');
  }
  void afterValue() {
    Frame& top = frames_.back();
    if (top.isObject) top.members.back().end = top.text.size();
  }

  bool open(bool isObject) {
    if (frames_.size() >= kMaxDepth) {
      failure_ = "exceeded max depth of " + std::to_string(kMaxDepth) + " nested objects and arrays";
      return false;
    }
    std::string* parent = &rootText_;
    if (frames_.empty()) {
      // The root's kind decides the form of everything inside: JSON under an object, the
      // default text form under an array.
      jsonForm_ = isObject;
      if (!isObject) rootText_.reserve(sizeHint_);
    } else {
      beforeValue();
      parent = &target();
    }
    Frame& frame = frames_.emplace_back();  // a deque: the frames below keep their place
    frame.isObject = isObject;
    if (isObject) {
      frame.out = &frame.text;
      frame.into = parent;
    } else {
      frame.out = parent;
      parent->push_back('[');
    }
    return true;
  }
  bool close() {
    Frame& done = frames_.back();
    if (done.isObject) {
      writeObject(done, *done.into);
    } else {
      done.out->push_back(']');
    }
    frames_.pop_back();
    if (frames_.empty()) {
      root_ = std::move(rootText_);
      return true;
    }
    afterValue();
    return true;
  }

  // The members in key order, of repeated keys the last, as {"k":v,...} or map[k:v ...].
  void writeObject(Frame& object, std::string& out) {
    const std::string_view all = object.text;
    const auto keyOf = [&](const Member& m) { return all.substr(m.keyAt, m.valueAt - m.keyAt); };
    std::vector<Member>& members = object.members;
    // Equal keys stay in their order (keyAt grows with it), so the last of them is kept.
    std::sort(members.begin(), members.end(), [&](const Member& a, const Member& b) {
      const int order = keyOf(a).compare(keyOf(b));
      return order != 0 ? order < 0 : a.keyAt < b.keyAt;
    });
    size_t kept = 0;
    for (size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && keyOf(members[i + 1]) == keyOf(members[i])) continue;
      members[kept++] = members[i];
    }
    members.resize(kept);
    const auto head = [&](const Member& m, bool first) {
      std::string h = first ? (jsonForm_ ? "{" : "map[") : (jsonForm_ ? "," : " ");
      if (jsonForm_) {
        AppendString(h, keyOf(m));
      } else {
        h += keyOf(m);
      }
      h.push_back(':');
      return h;
    };
    const std::string_view closing = jsonForm_ ? "}" : "]";
    if (out.empty() && members.size() == 1) {
      // The one member's value is turned into the whole text where it lies: a large value
      // is not copied.
      const Member m = members[0];
      const std::string start = head(m, true);
      object.text.resize(m.end);
      object.text.replace(0, m.valueAt, start);
      object.text += closing;
      out = std::move(object.text);
      return;
    }
    // Room for every key and value with its quotes, colon and comma, and the brackets.
    if (out.empty()) out.reserve(all.size() + members.size() * 4 + 8);
    if (members.empty()) out += jsonForm_ ? "{" : "map[";
    for (size_t i = 0; i < members.size(); ++i) {
      out += head(members[i], i == 0);
      out += all.substr(members[i].valueAt, members[i].end - members[i].valueAt);
    }
    out += closing;
  }

  TextStream& stream_;
  bool replaceInvalid_;
  size_t sizeHint_;
  bool jsonForm_ = false;
  std::deque<Frame> frames_;
  std::string rootText_;  // the root container's text while it is written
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
