#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace vantrel::devstore {

struct BsonDeleter {
  void operator()(bson_t* b) const { bson_destroy(b); }
};
// An owned, growable BSON document (bson_new). Not movable by value because bson_t
// points into itself; the unique_ptr keeps it in one place.
using BsonPtr = std::unique_ptr<bson_t, BsonDeleter>;
[[nodiscard]] inline BsonPtr NewBson() { return BsonPtr(bson_new()); }

// A read-only bson_t over bytes owned elsewhere. bson_init_static makes the bson_t point
// into itself, so a view is built in place and never copied.
class BsonView {
 public:
  BsonView(const std::uint8_t* data, std::size_t size) { ok_ = bson_init_static(&b_, data, size); }
  BsonView(const BsonView&) = delete;
  BsonView& operator=(const BsonView&) = delete;
  [[nodiscard]] const bson_t* get() const { return &b_; }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  bson_t b_;
  bool ok_ = false;
};

// An immutable stored document. Shared by collections, cursors and snapshots, so a
// reader keeps a consistent copy while writers replace the collection's entry.
class Document {
 public:
  explicit Document(std::string bytes) : bytes_(std::move(bytes)) {}

  [[nodiscard]] static std::shared_ptr<const Document> Copy(const bson_t* doc) {
    return std::make_shared<const Document>(std::string(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len));
  }
  [[nodiscard]] static std::shared_ptr<const Document> Copy(const std::uint8_t* data, std::size_t size) {
    return std::make_shared<const Document>(std::string(reinterpret_cast<const char*>(data), size));
  }

  [[nodiscard]] const std::uint8_t* Data() const { return reinterpret_cast<const std::uint8_t*>(bytes_.data()); }
  [[nodiscard]] std::size_t Size() const { return bytes_.size(); }
  [[nodiscard]] const std::string& Bytes() const { return bytes_; }

  // A read-only bson_t over the bytes; valid while this document lives.
  [[nodiscard]] BsonView View() const { return BsonView(Data(), Size()); }
  // An iterator positioned before the first element.
  [[nodiscard]] bson_iter_t Iter() const {
    bson_iter_t it;
    bson_iter_init_from_data(&it, Data(), Size());
    return it;
  }

 private:
  std::string bytes_;
};

using DocPtr = std::shared_ptr<const Document>;

// A document inside a received message: bytes owned by the message buffer.
struct DocSpan {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  [[nodiscard]] BsonView View() const { return BsonView(data, size); }
};

// The length of the zero-terminated key at `p`, looking at no more than `room` bytes
// (`room` when there is no zero among them). Sets *nonAscii when a byte of the key has its
// high bit set. Keys are short, so they are scanned a word at a time, in place.
[[nodiscard]] inline std::size_t KeyLength(const std::uint8_t* p, std::size_t room, bool* nonAscii = nullptr) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  std::uint64_t high = 0;
  std::size_t n = 0;
  for (; n + 8 <= room; n += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + n, sizeof word);
    // The lowest set bit marks the first zero byte (bytes are read little-endian).
    const std::uint64_t zeros = (word - kOnes) & ~word & kHighs;
    if (zeros != 0) {
      const unsigned at = static_cast<unsigned>(__builtin_ctzll(zeros)) / 8;
      if (at > 0) high |= word & (~0ull >> (64 - 8 * at)) & kHighs;
      if (nonAscii) *nonAscii = high != 0;
      return n + at;
    }
    high |= word & kHighs;
  }
  for (; n < room && p[n] != 0; ++n) high |= p[n] & 0x80u;
  if (nonAscii) *nonAscii = high != 0;
  return n;
}

[[nodiscard]] inline std::string_view KeyOf(const bson_iter_t& it) {
  return {bson_iter_key(&it), bson_iter_key_len(&it)};
}

}  // namespace vantrel::devstore
