/*
 * Caps how many body bytes a request can deliver by wrapping its body before the next handler
 * runs. Read and TakeRest draw down one remaining count, and the first error Read meets is kept
 * and ends later calls early.
 */
#include "pkg/services/webserver/lib/middleware/max_body_size.hpp"

#include <algorithm>

namespace vantrel::middleware {

const Error& ErrBodyTooLarge() {
  static const Error err("http: request body too large");
  return err;
}

webserver::ReadResult LimitedBody::Read(std::span<char> out) {
  if (err_) return webserver::ReadResult{.Count = 0, .End = false, .Err = err_};
  if (out.empty()) return {};
  // One byte more than remains is enough to tell "at the limit" from "past it".
  if (static_cast<int64_t>(out.size()) - 1 > remaining_) out = out.first(static_cast<size_t>(remaining_) + 1);
  webserver::ReadResult r = inner_->Read(out);
  if (static_cast<int64_t>(r.Count) <= remaining_) {
    remaining_ -= static_cast<int64_t>(r.Count);
    // Keeps the inner body's own error too, so later reads repeat it without touching the inner
    // body again.
    if (r.Err) err_ = r.Err;
    return r;
  }
  // With 10 bytes remaining and a 64-byte buffer, the inner read gets room for 11. If it fills
  // them, Count is 10 and the eleventh byte stays in the buffer uncounted.
  size_t allowed = static_cast<size_t>(remaining_);
  remaining_ = 0;
  err_ = ErrBodyTooLarge();
  return webserver::ReadResult{.Count = allowed, .End = false, .Err = err_};
}

std::optional<size_t> LimitedBody::RemainingHint() const {
  if (err_) return 0;
  auto inner = inner_->RemainingHint();
  if (!inner) return std::nullopt;
  // Past the limit only the bytes up to it (and the one that tells) are read.
  return std::min(*inner, static_cast<size_t>(remaining_) + 1);
}

std::optional<std::string> LimitedBody::TakeRest(size_t limit) {
  if (err_ || remaining_ < 0) return std::nullopt;
  auto rest = inner_->TakeRest(std::min(limit, static_cast<size_t>(remaining_)));
  if (rest) remaining_ -= static_cast<int64_t>(rest->size());
  return rest;
}

void LimitedBody::Discard(DiscardDone done) {
  if (err_) return done(0, err_);
  // The count is captured by value, not through `this`, so the callback does not depend on this
  // object still existing when the inner body finishes.
  inner_->Discard([remaining = remaining_, done = std::move(done)](uint64_t bytes, const std::optional<Error>& err) {
    if (bytes > static_cast<uint64_t>(remaining)) return done(bytes, ErrBodyTooLarge());
    done(bytes, err);
  });
}

webserver::Middleware MaxRequestBodySize(int64_t limit) {
  return [limit](webserver::Handler next) -> webserver::Handler {
    return [limit, next = std::move(next)](webserver::ResponseWriter& w, webserver::Request& r) {
      r.Body = std::make_shared<LimitedBody>(r.Body, limit);
      next(w, r);
    };
  };
}

}  // namespace vantrel::middleware
