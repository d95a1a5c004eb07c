// paced_load: HTTP requests at a fixed total rate, for a sustained load that stays within
// what the node can seal. A closed-loop driver (wrk) sends as fast as answers come back, so
// once the node accepts transactions faster than its chains' blocks can hold them, the wait
// for a block grows through the run whatever the node does; this one keeps to a schedule.
//
//   paced_load --port PORT --rate PER_SECOND --connections N --seconds S --request FILE...
//
// Each FILE holds one whole HTTP/1.1 request (as `sign.py raw` writes it); the connections
// are shared out among the files in turn. Every connection sends its requests one at a time
// on its own schedule, the connections' schedules staggered so that together they keep to
// the rate; a connection behind its schedule sends at once. Latency runs from the time a
// request was due, so time spent behind schedule counts. Prints, like bench/run's wrk
// summary: <requests/s> <p99 ms> <non-2xx answers> <requests>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/node/bench_common.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 0;
  double rate = 0;
  int connections = 64;
  double seconds = 10;
  std::vector<std::string> requestFiles;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "paced_load: %s\nusage: paced_load --port PORT --rate PER_SECOND --connections N --seconds S "
               "--request FILE...\n",
               why.c_str());
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  bench::ForEachFlag(
      argc, argv,
      [&](const std::string& flag, const char* value) {
        if (flag == "--port")
          o.port = std::atoi(value);
        else if (flag == "--rate")
          o.rate = std::atof(value);
        else if (flag == "--connections")
          o.connections = std::atoi(value);
        else if (flag == "--seconds")
          o.seconds = std::atof(value);
        else if (flag == "--request")
          o.requestFiles.emplace_back(value);
        else
          Usage("unknown option " + flag);
      },
      Usage);
  if (o.port <= 0 || o.port > 65535) Usage("give --port, the node's port");
  if (o.rate <= 0) Usage("give --rate, the requests per second of all connections together");
  if (o.connections <= 0 || o.seconds <= 0) Usage("--connections and --seconds must be above 0");
  if (o.requestFiles.empty()) Usage("give at least one --request file");
  return o;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Usage("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "paced_load: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Fail("socket");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) Fail("connect to the node");
  return fd;
}

// The value of the header `name` (lower case) in `head`, or empty.
std::string_view HeaderValue(std::string_view head, std::string_view name) {
  for (size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();) {
    const size_t end = head.find("\r\n", at + 2);
    const std::string_view line = head.substr(at + 2, end - at - 2);
    const size_t colon = line.find(':');
    if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return value;
    }
    at = end;
  }
  return {};
}

// Reads one whole answer; returns its status code.
int ReadAnswer(int fd, std::string& buffer) {
  buffer.clear();
  char chunk[16384];
  size_t headEnd = std::string::npos;
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("read an answer (the node closed the connection)");
    buffer.append(chunk, static_cast<size_t>(n));
    if (headEnd == std::string::npos) {
      headEnd = buffer.find("\r\n\r\n");
      if (headEnd == std::string::npos) continue;
      const std::string_view head(buffer.data(), headEnd + 2);
      total = headEnd + 4 + static_cast<size_t>(std::atoll(std::string(HeaderValue(head, "content-length")).c_str()));
    }
    if (buffer.size() >= total) break;
  }
  return buffer.size() > 12 ? std::atoi(buffer.c_str() + 9) : 0;  // "HTTP/1.1 200"
}

void SendAll(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("send a request");
    sent += static_cast<size_t>(n);
  }
}

struct Totals {
  std::mutex mutex;
  long requests = 0;
  long notOk = 0;
  std::vector<Clock::duration> latencies;
};

void RunConnection(const Options& o, const std::string& request, int index, Clock::time_point start, Totals& totals) {
  const int fd = Connect(o.port);
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.connections / o.rate));
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<Clock::duration> took;
  long notOk = 0;
  std::string buffer;
  for (auto due = start + interval * index / o.connections; due < end; due += interval) {
    std::this_thread::sleep_until(due);
    SendAll(fd, request);
    const int status = ReadAnswer(fd, buffer);
    took.push_back(Clock::now() - due);
    if (status < 200 || status > 299) ++notOk;
  }
  ::close(fd);
  const std::lock_guard lock(totals.mutex);
  totals.requests += static_cast<long>(took.size());
  totals.notOk += notOk;
  totals.latencies.insert(totals.latencies.end(), took.begin(), took.end());
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  std::vector<std::string> requests;
  for (const auto& file : o.requestFiles) requests.push_back(ReadFile(file));
  Totals totals;
  const auto start = Clock::now() + std::chrono::milliseconds(100);  // every connection open by then
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < o.connections; ++c) {
      threads.emplace_back(
          [&, c] { RunConnection(o, requests[static_cast<size_t>(c) % requests.size()], c, start, totals); });
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double p99 = bench::QuantileMs(totals.latencies, 0.99);
  std::printf("%.2f %.2f %ld %ld\n", static_cast<double>(totals.requests) / seconds, p99, totals.notOk,
              totals.requests);
  return 0;
}
