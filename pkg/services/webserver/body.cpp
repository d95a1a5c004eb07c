#include "pkg/services/webserver/body.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

namespace vantrel::webserver {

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

namespace {

Status readInChunks(Body& body, std::string& out) {
  constexpr size_t kChunk = 64 * 1024;
  // One byte more than the hint lets the final read see the end without growing.
  const auto hint = body.RemainingHint();
  if (hint) out.reserve(out.size() + *hint + 1);
  // The first read takes the size the hint gives: a body known to be short, or read
  // to its end already, is not given (and made to clear) a whole chunk.
  std::optional<size_t> firstRoom = hint ? std::optional<size_t>(*hint + 1) : std::nullopt;
  while (true) {
    size_t start = out.size();
    size_t room = firstRoom ? *firstRoom : std::max(kChunk, out.capacity() - start);
    firstRoom.reset();
    out.resize(start + room);
    ReadResult r = body.Read(std::span<char>(out.data() + start, room));
    out.resize(start + r.Count);
    if (r.Err) return Fail(*r.Err);
    if (r.End) return {};
  }
}

}  // namespace

Status ReadAll(Body& body, std::string& out) {
  if (out.empty()) {
    if (auto taken = body.TakeRest(std::numeric_limits<size_t>::max())) {
      out = std::move(*taken);
      // What follows (the end, or a limit's failure) is read apart, so that the text taken
      // is not grown, and copied, for nothing.
      std::string rest;
      Status status = readInChunks(body, rest);
      out += rest;
      return status;
    }
  }
  return readInChunks(body, out);
}

}  // namespace vantrel::webserver
