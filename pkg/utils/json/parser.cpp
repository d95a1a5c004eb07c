#include "pkg/utils/json/parser.hpp"

#include "pkg/utils/json/text_stream.hpp"
#include "pkg/utils/json/utf8.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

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

Result<Parsed> Parse(std::string_view text, InvalidUtf8 strings) {
  TextStream stream(text);
  rapidjson::Reader reader;
  ValueBuilder builder(stream, strings);
  rapidjson::ParseResult ok = reader.Parse<kParseFlags>(stream, builder);
  if (!ok) {
    if (!builder.Failure().empty()) return Fail(parseError(ok.Offset(), builder.Failure()));
    // The reader refuses some numbers itself before they reach the builder.
    if (ok.Code() == rapidjson::kParseErrorNumberTooBig) {
      return Fail(parseError(ok.Offset(), outOfRange(numberTextAt(text, ok.Offset()))));
    }
    return Fail(parseError(ok.Offset(), rapidjson::GetParseError_En(ok.Code())));
  }
  Result<Parsed> out(std::in_place);
  out->value = builder.TakeRoot();
  out->end = stream.Tell();
  return out;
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
