#include "pkg/utils/http/body.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

namespace vantrel::http {

ReadResult StringBody::Read(std::span<char> out) {
  size_t count = std::min(out.size(), bytes_.size() - offset_);
  std::memcpy(out.data(), bytes_.data() + offset_, count);
  offset_ += count;
  if (offset_ < bytes_.size()) return ReadResult{.Count = count, .End = false, .Err = std::nullopt};
  std::string().swap(bytes_);
  offset_ = 0;
  return ReadResult{.Count = count, .End = true, .Err = std::nullopt};
}

std::optional<std::string> StringBody::TakeRest(size_t limit) {
  const size_t count = std::min(bytes_.size() - offset_, limit);
  // The bytes past the ones taken (none, or the few past a limit) are the ones copied.
  std::string after = bytes_.substr(offset_ + count);
  std::string taken = std::move(bytes_);
  taken.resize(offset_ + count);
  taken.erase(0, offset_);
  bytes_ = std::move(after);
  offset_ = 0;
  return taken;
}

void Body::Discard(DiscardDone done) {
  std::array<char, 16384> scratch;
  uint64_t bytes = 0;
  while (true) {
    ReadResult r = Read(scratch);
    bytes += r.Count;
    if (r.Err || r.End) return done(bytes, r.Err);
  }
}

namespace {

using Seen = std::function<void(std::string_view)>;

Status readInChunks(Body& body, std::string& out, const Seen& seen) {
  constexpr size_t kChunk = 64 * 1024;
  // One byte more than the hint lets the final read see the end without growing.
  const auto hint = body.RemainingHint();
  if (hint) out.reserve(out.size() + *hint + 1);
  // The first read takes the size the hint gives: a body known to be short, or read
  // to its end already, is not given (and made to clear) a whole chunk.
  std::optional<size_t> firstRoom = hint ? std::optional<size_t>(*hint + 1) : std::nullopt;
  while (true) {
    size_t start = out.size();
    // A chunk at a time after that: growing `out` to its whole capacity before each read
    // would clear that much for a read of a few kilobytes from a connection.
    size_t room = firstRoom ? *firstRoom : kChunk;
    firstRoom.reset();
    out.resize(start + room);
    ReadResult r = body.Read(std::span<char>(out.data() + start, room));
    out.resize(start + r.Count);
    if (seen && r.Count > 0) seen(std::string_view(out).substr(start));
    if (r.Err) return Fail(*r.Err);
    if (r.End) return {};
  }
}

}  // namespace

Status ReadAll(Body& body, std::string& out) { return ReadAll(body, out, nullptr); }

Status ReadAll(Body& body, std::string& out, const Seen& seen) {
  if (out.empty()) {
    if (auto taken = body.TakeRest(std::numeric_limits<size_t>::max())) {
      out = std::move(*taken);
      if (seen && !out.empty()) seen(out);
      // What follows (the end, or a limit's failure) is read apart, so that the text taken
      // is not grown, and copied, for nothing.
      std::string rest;
      Status status = readInChunks(body, rest, seen);
      out += rest;
      return status;
    }
  }
  return readInChunks(body, out, seen);
}

}  // namespace vantrel::http
