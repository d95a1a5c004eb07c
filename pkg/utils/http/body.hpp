#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"

namespace vantrel::http {

// The outcome of one Body::Read. `Count` bytes at the start of the buffer are
// valid even when `Err` is set (a limited body hands out the bytes up to its
// limit together with its error). `End` marks that the body has no more bytes.
struct ReadResult {
  size_t Count = 0;
  bool End = false;
  std::optional<Error> Err;
};

// A request body, read front to back. One reader per request; not safe for
// concurrent reads.
class Body {
 public:
  virtual ~Body() = default;
  // Copies up to out.size() bytes into `out`.
  [[nodiscard]] virtual ReadResult Read(std::span<char> out) = 0;
  // How many bytes are left to read, when the body knows (a reader may use it to
  // size its buffer once); a hint, never a promise.
  [[nodiscard]] virtual std::optional<size_t> RemainingHint() const { return std::nullopt; }
  // Hands over the bytes not yet read, at most `limit` of them, as one text without copying
  // them, when the body holds them in memory; reading goes on after them. Otherwise nothing
  // is read and the answer is empty: the caller reads as usual.
  [[nodiscard]] virtual std::optional<std::string> TakeRest(size_t /*limit*/) { return std::nullopt; }

  // Reports the outcome of reading the rest of the body without keeping it: how many
  // bytes were left and the first read error, if any.
  using DiscardDone = std::function<void(uint64_t bytes, const std::optional<Error>& err)>;
  // Reads the rest of the body without keeping a byte of it, then calls `done`. A body
  // held in memory, or read here, calls it before returning; a body still arriving on
  // its connection calls it later, once the server has read (and counted) the rest after
  // the answer, on a thread of the server. The body must not be read afterwards.
  virtual void Discard(DiscardDone done);
};

// A body over bytes held in memory. Once its last byte has been read it lets go
// of them, so a body read to its end holds no memory while the request goes on.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string bytes) : bytes_(std::move(bytes)) {}
  [[nodiscard]] ReadResult Read(std::span<char> out) override;
  [[nodiscard]] std::optional<size_t> RemainingHint() const override { return bytes_.size() - offset_; }
  [[nodiscard]] std::optional<std::string> TakeRest(size_t limit) override;

 private:
  std::string bytes_;
  size_t offset_ = 0;
};

// Reads `body` to its end, appending every byte read to `out`, also the bytes
// delivered together with a failure. Returns the first read error, if any. Into an
// empty `out` a body held in memory is moved, not copied.
[[nodiscard]] Status ReadAll(Body& body, std::string& out);
// The same, and each piece appended to `out` is also shown to `seen`, in order (for
// hashing a body as it is read).
[[nodiscard]] Status ReadAll(Body& body, std::string& out, const std::function<void(std::string_view)>& seen);

}  // namespace vantrel::http
