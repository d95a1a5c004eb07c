#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/services/webserver/headers.hpp"
#include "pkg/services/webserver/response.hpp"

namespace vantrel::webserver {

// A ResponseWriter that keeps the whole answer in memory. The server answers
// through one (and sends it when the handler returns); tests use one to look at
// exactly what a handler answered, without a socket.
//
// When the first body bytes are written and no "Content-Type" was set, it sets
// "text/plain; charset=utf-8", as the server labels unlabelled bodies.
class ResponseRecorder final : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  [[nodiscard]] Status Write(std::string_view bytes) override;
  [[nodiscard]] bool StatusSent() const override { return code_ != 0; }
  [[nodiscard]] int StatusCode() const override { return code_; }
  [[nodiscard]] int64_t BytesWritten() const override { return static_cast<int64_t>(body_.size()); }

  // The status the client receives: the one sent, or 200 when the handler sent none.
  [[nodiscard]] int Code() const { return code_ != 0 ? code_ : 200; }
  // The header fields as they stood when the status was sent (or now, if none was).
  [[nodiscard]] const Headers& ResultHeader() const { return code_ != 0 ? sentHeader_ : header_; }
  [[nodiscard]] const std::string& Body() const { return body_; }
  // Moves the body out, for sending; the recorder is left with an empty one.
  [[nodiscard]] std::string TakeBody() { return std::move(body_); }

 private:
  Headers header_;
  Headers sentHeader_;
  std::string body_;
  int code_ = 0;
};

}  // namespace vantrel::webserver
