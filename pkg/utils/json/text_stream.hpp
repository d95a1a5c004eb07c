#pragma once

#include <rapidjson/reader.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

// A rapidjson input stream over a text that is only read, for parsing with
// rapidjson::kParseInsituFlag. In that mode the reader passes each decoded string byte to
// Put instead of copying the whole string onto its own stack, so a string costs memory only
// when it is kept: the stream keeps the bytes of the strings it is asked to keep, in a text
// sized once from what is left of the string's raw form (which decoding never outgrows),
// and drops the others. Number events carry no usable pointer in this mode: their text is
// Recent(length), read right after the event.
namespace vantrel::json {

class TextStream {
 public:
  using Ch = char;

  explicit TextStream(std::string_view text) : text_(text) {}

  [[nodiscard]] Ch Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  Ch Take() { return at_ < text_.size() ? text_[at_++] : '\0'; }
  [[nodiscard]] std::size_t Tell() const { return at_; }

  // Whether the bytes of the strings that follow are kept (until changed).
  void Keep(bool keep) { keep_ = keep; }

  // A string (or, in this mode, a number) starts; the previous string's bytes are dropped.
  Ch* PutBegin() {
    kept_.clear();
    sized_ = false;
    put_ = 0;
    return nullptr;
  }
  void Put(Ch c) {
    ++put_;
    if (!keep_) return;
    if (!sized_) sizeForRestOfString();
    kept_.push_back(c);
  }
  // The number of bytes put since PutBegin, the closing NUL included, as the reader expects.
  std::size_t PutEnd(Ch*) { return put_; }
  void Flush() {}

  // The decoded bytes of the string just read, without the closing NUL the reader puts.
  [[nodiscard]] std::string TakeKept() {
    if (!kept_.empty()) kept_.pop_back();
    std::string out = std::move(kept_);
    kept_.clear();
    return out;
  }

  // Consumes the run of bytes a JSON string holds as they stand (up to a quote, a backslash,
  // a control byte or the end of the text) and puts them at once.
  void PutUnescapedRun() {
    std::size_t end = at_;
    while (end < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[end]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++end;
    }
    const std::size_t n = end - at_;
    if (n == 0) return;
    put_ += n;
    if (keep_) {
      if (!sized_) sizeForRestOfString();
      kept_.append(text_.data() + at_, n);
    }
    at_ = end;
  }

  // The `length` bytes that end at the current position: a number just read.
  [[nodiscard]] std::string_view Recent(std::size_t length) const { return text_.substr(at_ - length, length); }

 private:
  // Called at the first byte put of a string: the read position is then at most one
  // character or escape (4 decoded bytes) past the string's first. What is left up to the
  // closing quote, one NUL and that character bound the decoded length.
  void sizeForRestOfString() {
    std::size_t end = at_;
    while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
    kept_.reserve(std::min(end, text_.size()) - at_ + 4 + 1);
    sized_ = true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  bool keep_ = false;
  bool sized_ = false;
  std::size_t put_ = 0;
  std::string kept_;
};

}  // namespace vantrel::json

// The reader's hook for copying the plain part of a string in one step: for a TextStream it
// moves the whole run at once instead of byte by byte.
template <>
template <>
inline void rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator>::
    ScanCopyUnescapedString<vantrel::json::TextStream, vantrel::json::TextStream>(vantrel::json::TextStream& is,
                                                                                  vantrel::json::TextStream& os) {
  (void)os;  // in situ the stream is both ends
  is.PutUnescapedRun();
}
