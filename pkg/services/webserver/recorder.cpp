#include "pkg/services/webserver/recorder.hpp"

namespace vantrel::webserver {

void ResponseRecorder::WriteHeader(int status) {
  if (code_ != 0) return;
  code_ = status;
  sentHeader_ = header_;
}

Status ResponseRecorder::Write(std::string_view bytes) {
  WriteHeader(200);
  if (code_ == 304 || code_ == 204 || (code_ >= 100 && code_ < 200)) {
    return Fail("http: request method or response status code does not allow body");
  }
  // The label is chosen from the first body bytes, whenever the status was sent.
  if (body_.empty() && !bytes.empty() && !sentHeader_.Has("Content-Type")) {
    sentHeader_.Set("Content-Type", "text/plain; charset=utf-8");
  }
  body_.append(bytes);
  return {};
}

}  // namespace vantrel::webserver
