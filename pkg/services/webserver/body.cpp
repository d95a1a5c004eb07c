#include "pkg/services/webserver/body.hpp"

#include <algorithm>
#include <cstring>

namespace vantrel::webserver {

ReadResult StringBody::Read(std::span<char> out) {
  size_t count = std::min(out.size(), bytes_.size() - offset_);
  std::memcpy(out.data(), bytes_.data() + offset_, count);
  offset_ += count;
  return ReadResult{.Count = count, .End = offset_ == bytes_.size(), .Err = std::nullopt};
}

Status ReadAll(Body& body, std::string& out) {
  constexpr size_t kChunk = 64 * 1024;
  while (true) {
    size_t start = out.size();
    out.resize(start + kChunk);
    ReadResult r = body.Read(std::span<char>(out.data() + start, kChunk));
    out.resize(start + r.Count);
    if (r.Err) return Fail(*r.Err);
    if (r.End) return {};
  }
}

}  // namespace vantrel::webserver
