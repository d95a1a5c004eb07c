// The peak resident memory of each stage a large POST /transaction body goes through in the
// node, measured in this process: the body as the server hands it over (behind the body-size
// step), read whole by the first step that needs it, decoded into the submission, validated
// into the stored text, made into the transaction, its stored size found (all a store needs
// to refuse one too large) and, for one it takes, encoded as the stored document.
// Each stage's peak (VmHWM, reset before the stage) is printed in MiB and as a multiple of
// the body; "held" is what stays resident after the stage.
//
//   api_stages_bench [text|numbers|object] [MiB, default 100]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "models/records.hpp"
#include "pkg/repos/datastore/mongodb/codec.hpp"
#include "pkg/services/webserver/api/v1/transaction.hpp"
#include "pkg/services/webserver/lib/middleware/max_body_size.hpp"
#include "pkg/services/webserver/recorder.hpp"
#include "pkg/utils/http/http.hpp"

namespace {

constexpr int64_t kBodyLimit = 100 * 1048576;

long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Sets the peak back to what is resident now, so that the next reading is one stage's peak.
void resetPeak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0 || ::write(fd, "5", 1) != 1) {
    std::fprintf(stderr, "api_stages_bench: cannot reset the peak through /proc/self/clear_refs\n");
    std::exit(1);
  }
  ::close(fd);
}

std::string bodyOf(const std::string& shape, std::size_t size) {
  const std::string head = R"({"txn_type":"bench","tag":"big","payload":)";
  std::string text = head;
  text.reserve(size);
  if (shape == "numbers") {
    text += "[1";
    while (text.size() + 4 <= size) text += ",1";
    text += "]";
  } else if (shape == "object") {
    text += "{\"k0\":0";
    for (std::size_t i = 1; text.size() + 32 <= size; ++i)
      text += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    text += "}";
  } else {
    text += '"';
    text.append(size - head.size() - 3, 'x');
    text += '"';
  }
  text += "}";
  return text;
}

class Stages {
 public:
  explicit Stages(std::size_t body) : body_(static_cast<double>(body)) {
    std::printf("%-10s %10s %8s %10s\n", "stage", "peak MiB", "x body", "held MiB");
  }
  void Start() { resetPeak(); }
  void Done(const char* name) {
    const double peak = static_cast<double>(statusKiB("VmHWM")) * 1024;
    const double held = static_cast<double>(statusKiB("VmRSS")) * 1024;
    std::printf("%-10s %10.1f %8.2f %10.1f\n", name, peak / 1048576, peak / body_, held / 1048576);
  }

 private:
  double body_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string shape = argc > 1 ? argv[1] : "text";
  if (shape != "text" && shape != "numbers" && shape != "object") {
    std::fprintf(stderr, "usage: api_stages_bench [text|numbers|object] [MiB, default 100]\n");
    return 2;
  }
  const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  auto request = vantrel::webserver::NewRequest("POST", "/transaction", bodyOf(shape, mib << 20));
  const std::size_t size = static_cast<std::size_t>(request.ContentLength);
  request.Body = std::make_shared<vantrel::middleware::LimitedBody>(request.Body, kBodyLimit);
  Stages stages(size);
  stages.Done("arrived");

  stages.Start();
  std::string bytes;
  if (!vantrel::webserver::ReadAll(*request.Body, bytes)) return 1;
  request.Body = std::make_shared<vantrel::webserver::StringBody>(std::move(bytes));
  stages.Done("read");

  stages.Start();
  vantrel::webserver::ResponseRecorder answer;
  vantrel::v1::TransactionCreateV1 submission;
  if (!vantrel::http::DecodeHttpRequestBody(answer, request, submission)) {
    std::fprintf(stderr, "api_stages_bench: the body was refused: %s", answer.Body().c_str());
    return 1;
  }
  stages.Done("decode");

  stages.Start();
  vantrel::models::Chain chain;
  if (!submission.Validate(chain)) return 1;
  stages.Done("validate");

  stages.Start();
  vantrel::models::Transaction txn;
  txn.Id = "00000000-0000-4000-8000-000000000000";
  txn.Header.TxnType = std::move(submission.TxnType);
  txn.Header.Tag = std::move(submission.Tag);
  txn.Payload = std::move(submission.ParsedPayload);
  txn.Version = "2";
  auto stored = vantrel::mongodb::EncodedTransactionSize(txn);
  if (!stored) return 1;
  stages.Done("size");

  stages.Start();
  auto document = vantrel::mongodb::EncodeTransaction(txn);
  if (!document) return 1;
  stages.Done("encode");
  return 0;
}
