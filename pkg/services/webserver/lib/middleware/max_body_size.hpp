#pragma once

#include <cstdint>
#include <memory>

#include "pkg/services/webserver/body.hpp"
#include "pkg/services/webserver/router.hpp"

namespace vantrel::middleware {

// The error of every read past a body's limit: "http: request body too large".
[[nodiscard]] const Error& ErrBodyTooLarge();

// A body that delivers at most `limit` bytes of `inner`. Reading exactly up to the
// limit succeeds; the read that would pass it returns the bytes up to the limit
// together with ErrBodyTooLarge, and so does every later read.
class LimitedBody final : public webserver::Body {
 public:
  LimitedBody(std::shared_ptr<webserver::Body> inner, int64_t limit) : inner_(std::move(inner)), remaining_(limit) {}
  [[nodiscard]] webserver::ReadResult Read(std::span<char> out) override;
  [[nodiscard]] std::optional<size_t> RemainingHint() const override;
  // Hands over the inner body's bytes up to the limit; a read after them meets the limit.
  [[nodiscard]] std::optional<std::string> TakeRest(size_t limit) override;
  // Counts the discarded bytes against the limit: past it, `done` gets ErrBodyTooLarge.
  void Discard(DiscardDone done) override;

 private:
  std::shared_ptr<webserver::Body> inner_;
  int64_t remaining_;
  std::optional<Error> err_;
};

// The body-size step: replaces the request's body with a LimitedBody of `limit`
// bytes and passes the request on. It never answers by itself; the step that
// reads the body meets the failure.
[[nodiscard]] webserver::Middleware MaxRequestBodySize(int64_t limit);

}  // namespace vantrel::middleware
