#include "pkg/services/webserver/server.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pkg/services/webserver/answer_head.hpp"
#include "pkg/services/webserver/recorder.hpp"
#include "pkg/utils/parallel/parallel.hpp"
#include "pkg/utils/sync/mutex.hpp"
#include "pkg/utils/sync/thread_annotations.hpp"

namespace vantrel::webserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kMaxHeaderBytes = 1 << 20;
// After a refused body the client may still be sending; reading on for a moment
// before closing keeps the kernel from resetting the connection under our answer.
constexpr auto kDrainBeforeClose = std::chrono::milliseconds(500);

// A request body as the parser delivers it: the bytes parsed and not yet handed to the
// request's reader wait in `pending` (kept), or are only counted (a body being
// discarded). Past `cap` bytes in all the read stops with http::error::body_limit,
// with the bytes up to the cap delivered.
struct StreamedBody {
  struct value_type {
    std::string pending;
    size_t pendingOffset = 0;  // bytes at the front of `pending` already handed out
    uint64_t cap = 0;
    uint64_t taken = 0;  // bytes parsed in all, kept or counted
    bool keep = true;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t used = 0;
      for (auto piece : beast::buffers_range_ref(buffers)) {
        const auto room = static_cast<size_t>(body_.cap - body_.taken);
        const size_t n = std::min(piece.size(), room);
        if (body_.keep) body_.pending.append(static_cast<const char*>(piece.data()), n);
        body_.taken += n;
        used += n;
        if (n < piece.size()) {
          ec = http::error::body_limit;
          return used;
        }
      }
      ec = {};
      return used;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Beast's request parser, except that a header field too long for Beast's field
// store (a name or value of 64 KiB or more) is refused as a too-large header: the
// store throws for it, which out of an I/O thread would end the process.
class RequestParser : public http::request_parser<StreamedBody> {
 private:
  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override {
    try {
      get().insert(name, nameText, value);
      ec = {};
    } catch (const std::length_error&) {
      ec = http::error::header_limit;
    }
  }
};

// The body length the request declares: -1 when chunked, 0 without a length.
// The body length as the parser framed the request: -1 for a chunked body, else its
// Content-Length (0 when it has none). Asked of the parser, not of the first
// Transfer-Encoding field: a later field can make the body chunked too.
int64_t DeclaredLength(const RequestParser& parser) {
  if (parser.chunked()) return -1;
  const auto length = parser.content_length();
  return length ? static_cast<int64_t>(*length) : 0;
}

// What a request's Transfer-Encoding fields say about its framing.
enum class TransferCodings { None, Chunked, ChunkedNotLast, Unsupported, Empty };

// Reads every Transfer-Encoding field, in order, as one list of codings. Only a list
// that ends in the single "chunked" frames the body the way this server reads it; any
// other list would have a proxy and this server disagree on where the body ends.
TransferCodings ClassifyTransferCodings(const http::fields& fields) {
  std::vector<std::string_view> codings;
  bool present = false;
  // Fields keep their order of arrival: those of one name need not be next to each other.
  for (const auto& field : fields) {
    if (field.name() != http::field::transfer_encoding) continue;
    present = true;
    std::string_view rest(field.value().data(), field.value().size());
    while (true) {
      const size_t comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      // A list may hold empty elements; they name no coding.
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!present) return TransferCodings::None;
  if (codings.empty()) return TransferCodings::Empty;
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (beast::iequals(codings[i], "chunked")) return TransferCodings::ChunkedNotLast;
  }
  for (std::string_view coding : codings) {
    if (!beast::iequals(coding, "chunked")) return TransferCodings::Unsupported;
  }
  return TransferCodings::Chunked;
}

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

bool StatusAllowsBody(int status) { return !(status == 204 || status == 304 || (status >= 100 && status < 200)); }

bool IsTemporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE;
}

// Descriptors left for what is not a client connection: the stores' and Redis's
// connections, the listener, log and data files.
int DescriptorsKeptBack(int limit) { return std::max(256, limit / 4); }

// The cap on open client connections under the process's descriptor limit, with room
// kept back for everything else the process opens.
int ConnectionCapForDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 768;
  constexpr rlim_t kLargest = 1 << 20;
  const int soft = static_cast<int>(limit.rlim_cur == RLIM_INFINITY ? kLargest : std::min(limit.rlim_cur, kLargest));
  return std::max(16, soft - DescriptorsKeptBack(soft));
}

void ReportToStderr(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

// Handing each request to a separate worker pool costs a wake-up per request and
// contention on that pool's one queue, and one event loop shared by all threads costs the
// same again; bench/run shows both in GET /health's rate. Handlers block on the stores, so
// there are a few more threads than cores, and no more: at 64 connections on 15 cores, 16
// threads served 15% more requests than 64 did, at a lower p99, as fewer threads then wait
// for the store's locks and for a core (8 threads served half as many). Trade-off: a
// handler blocked on a slow store holds up the other connections of its thread, not the
// server.
ServerOptions BlockingHandlerOptions() {
  ServerOptions s;
  s.IoThreads = static_cast<unsigned>(std::max<size_t>(16, parallel::HardwareThreads() + 1));
  s.Workers = 0;
  return s;
}

// One I/O lane: an event loop with its own share of the connections. One thread runs it;
// when every thread of the lane has been inside a handler for a moment (a handler blocked
// on a slow store, or reading a large body), the server's watch adds a thread, so that
// the lane's other connections are not held up; the added thread leaves again once the
// lane has an idle thread besides it.
struct IoLane {
  std::atomic<int> connections{0};
  // Handlers running on the lane's threads right now. A lane held by a slow handler
  // gets no new connections while another lane is free.
  std::atomic<int> serving{0};
  // Threads running the lane's loop.
  std::atomic<int> runners{1};
  // When the latest handler of the lane began (steady clock, nanoseconds).
  std::atomic<int64_t> servingSince{0};
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning = asio::make_work_guard(ioc);
};

struct HttpServer::Impl {
  Impl(ServerOptions o, Handler h) : opts(std::move(o)), handler(std::move(h)), workers(std::max(1u, opts.Workers)) {
    for (unsigned i = 0; i < std::max(1u, opts.IoThreads); ++i) lanes.push_back(std::make_unique<IoLane>());
    connectionCap = opts.MaxConnections > 0 ? opts.MaxConnections : ConnectionCapForDescriptorLimit();
  }
  ~Impl() {
    // Workers post their answers to sockets of the I/O lanes: let them end first.
    // Requests still queued are dropped (their connections close); running ones finish.
    workers.stop();
    workers.join();
  }

  void accept();
  void onAccept(const beast::error_code& ec, tcp::socket socket);
  // Accepts again after a connection closed, when accepting had paused at the cap.
  void onConnectionClosed();
  void fail(Error err) VANTREL_EXCLUDES(mu);
  void stopAll();
  // A lane not held by a handler, and of those the one with the fewest connections.
  IoLane& quietestLane();
  // Adds a thread to every lane whose threads have all been in handlers for a while.
  void watchLanes();
  void runAddedThread(IoLane& lane);
  std::string listenText() const { return fmt::format("{}:{}", opts.Address, opts.Port); }

  ServerOptions opts;
  Handler handler;
  // Runs the acceptor only, on the thread that calls Serve: a handler blocked on a
  // store never holds up accepting.
  asio::io_context ioc{1};
  // Accepting may pause at the connection cap; the loop runs on until stopped.
  asio::executor_work_guard<asio::io_context::executor_type> keepAccepting = asio::make_work_guard(ioc);
  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptRetry{ioc};
  std::chrono::milliseconds acceptDelay{0};
  asio::thread_pool workers;
  std::atomic<bool> closed{false};
  std::atomic<bool> watching{false};
  // Client connections open now, and the most that may be; at the cap, new ones wait
  // in the listen backlog.
  std::atomic<int> openConnections{0};
  int connectionCap = 0;
  std::atomic<bool> acceptPaused{false};
  // Threads added to lanes that are still running.
  std::atomic<int> addedThreads{0};
  // Last, so that they go first: their connections, ending, tell the acceptor's loop.
  std::vector<std::unique_ptr<IoLane>> lanes;
  sync::Mutex mu;
  // The first failure of the listener, which ends Serve.
  std::optional<Error> serveError VANTREL_GUARDED_BY(mu);
  int boundPort = 0;
};

namespace {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits until `fd` can be read (a socket in non-blocking mode, read from a handler).
void WaitReadable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Impl& server, IoLane& lane)
      : socket_(std::move(socket)), server_(server), lane_(lane) {
    // Counted from the hand-over on, not from the first read, so that a burst of
    // connections spreads over the lanes.
    ++lane_.connections;
    beast::error_code ec;
    // A write that would wait returns instead, and goes on as an asynchronous one.
    socket_.non_blocking(true, ec);
    writesAtOnce_ = !ec;
    auto remote = socket_.remote_endpoint(ec);
    remoteAddr_ = ec ? std::string() : FormatEndpoint(remote);
  }

  // A session for an accepted connection, its socket moved to the lane's event
  // loop; null (the connection closed) when the socket cannot be moved.
  static std::shared_ptr<Session> OnLane(tcp::socket accepted, HttpServer::Impl& server, IoLane& lane) {
    beast::error_code ec;
    const auto protocol = accepted.local_endpoint(ec).protocol();
    if (ec) return nullptr;
    const auto fd = accepted.release(ec);
    if (ec) return nullptr;
    // A strand: a lane may have several threads, and a connection's steps take turns.
    tcp::socket onLane(asio::make_strand(lane.ioc));
    if (onLane.assign(protocol, fd, ec); ec) {
      ::close(fd);
      return nullptr;
    }
    return std::make_shared<Session>(std::move(onLane), server, lane);
  }

  ~Session() {
    --lane_.connections;
    server_.onConnectionClosed();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

  // --- the body as the request's reader sees it (called on the thread running the handler) ---

  // Hands out parsed bytes, reading more from the socket when none wait.
  ReadResult ReadBody(std::span<char> out) {
    auto& body = parser_->get().body();
    while (true) {
      const size_t waiting = body.pending.size() - body.pendingOffset;
      if (waiting > 0) {
        const size_t count = std::min(waiting, out.size());
        std::memcpy(out.data(), body.pending.data() + body.pendingOffset, count);
        body.pendingOffset += count;
        if (body.pendingOffset == body.pending.size()) {
          body.pending.clear();
          body.pendingOffset = 0;
        }
        return ReadResult{.Count = count, .End = bodyComplete() && body.pending.empty(), .Err = std::nullopt};
      }
      if (bodyComplete()) return ReadResult{.Count = 0, .End = true, .Err = std::nullopt};
      if (auto failed = readMoreBody()) return ReadResult{.Count = 0, .End = false, .Err = std::move(failed)};
    }
  }

  void DiscardBody(Body::DiscardDone done) { discardDone_ = std::move(done); }

 private:
  void readHeader() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(boost::none);
    parser_->get().body().cap = static_cast<uint64_t>(std::max<int64_t>(0, server_.opts.BodyBufferLimit)) + 1;
    bodyCut_ = false;
    bodyFailed_.reset();
    discardDone_ = nullptr;
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(const beast::error_code& ec) {
    if (ec) return refuseUnreadable(ec);
    const auto& msg = parser_->get();
    switch (ClassifyTransferCodings(msg)) {
      case TransferCodings::Unsupported:
        return writeRawAndClose(501, "Not Implemented", ": unsupported transfer coding");
      case TransferCodings::ChunkedNotLast:
        return writeRawAndClose(400, "Bad Request", ": chunked is not the last transfer coding");
      case TransferCodings::Empty:
        return writeRawAndClose(400, "Bad Request", ": Transfer-Encoding names no coding");
      case TransferCodings::None:
      case TransferCodings::Chunked:
        break;
    }
    if (parser_->is_done()) return dispatch();
    auto expect = msg[http::field::expect];
    if (msg.version() >= 11 && beast::iequals(expect, "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code wec, size_t) {
        if (wec) return self->close();
        self->startBody();
      });
      return;
    }
    startBody();
  }

  // Parses the body bytes that arrived with the header, reading nothing more: a body
  // that is all there is served from memory, any other is read while the handler
  // asks for it. Nothing of a body is read before the request steps have seen its header.
  void startBody() {
    beast::error_code ec;
    parser_->eager(true);
    while (!parser_->is_done() && buffer_.size() > 0) {
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec || used == 0) break;
    }
    if (ec == http::error::body_limit) {
      bodyCut_ = true;
    } else if (ec) {
      return refuseUnreadable(ec);
    }
    if (bodyComplete() || server_.opts.Workers == 0) return dispatch();
    // A worker must not wait on a slow client: with workers, the body is read first.
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code rec, size_t) {
      if (rec == http::error::body_limit) {
        self->bodyCut_ = true;
      } else if (rec) {
        return self->refuseUnreadable(rec);
      }
      self->dispatch();
    });
  }

  // The whole body has been parsed, or its read stopped at the cap.
  bool bodyComplete() const { return parser_->is_done() || bodyCut_ || bodyFailed_; }

  // Reads from the socket until the parser makes progress. Runs on the handler's thread:
  // no other step of this connection is under way meanwhile. Returns the failure, if any.
  std::optional<Error> readMoreBody() {
    while (true) {
      beast::error_code ec;
      http::read_some(socket_, buffer_, *parser_, ec);
      if (!ec) return std::nullopt;
      if (ec == http::error::body_limit) {
        bodyCut_ = true;
        return std::nullopt;
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        // A body that keeps its handler waiting on the client: the lane's other
        // connections get a thread at the watch's next look, without its usual wait.
        lane_.servingSince.store(0, std::memory_order_relaxed);
        WaitReadable(socket_.native_handle());
        continue;
      }
      bodyFailed_ = Error(ec == http::error::partial_message ? "unexpected EOF" : LowerFirst(ec.message()));
      return bodyFailed_;
    }
  }

  // A request that cannot be read: malformed input gets the plain server's
  // answer, a vanished client nothing.
  void refuseUnreadable(const beast::error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::end_of_stream).category() || ec == http::error::end_of_stream ||
        ec == http::error::partial_message) {
      return close();
    }
    if (ec == http::error::header_limit) return writeRawAndClose(431, "Request Header Fields Too Large");
    writeRawAndClose(400, "Bad Request");
  }

  void writeRawAndClose(int status, std::string_view reason, std::string_view detail = {}) {
    std::string body = fmt::format("{} {}{}", status, reason, detail);
    auto text = std::make_shared<std::string>(fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", status, reason, body));
    asio::async_write(socket_, asio::buffer(*text),
                      [self = shared_from_this(), text](beast::error_code, size_t) { self->closeAfterDrain(); });
  }

  void dispatch() {
    auto& msg = parser_->get();
    auto target = ParseTarget(std::string_view(msg.target().data(), msg.target().size()));
    if (!target) return writeRawAndClose(400, "Bad Request");
    if (msg.version() >= 11 && msg.find(http::field::host) == msg.end()) {
      return writeRawAndClose(400, "Bad Request", ": missing required Host header");
    }

    Request r;
    r.Method = std::string(msg.method_string());
    r.RequestURI = std::string(msg.target());
    r.Path = std::move(target->Path);
    r.RawPath = std::move(target->RawPath);
    r.RawQuery = std::move(target->RawQuery);
    r.Proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& field : msg) r.Header.Add(field.name_string(), field.value());
    r.Host = std::string(r.Header.Get("Host"));
    r.RemoteAddr = remoteAddr_;
    r.ContentLength = DeclaredLength(*parser_);
    if (bodyComplete()) {
      r.Body = std::make_shared<StringBody>(std::move(msg.body().pending));
    } else {
      r.Body = std::make_shared<ConnectionBody>(shared_from_this());
    }

    const bool head = msg.method() == http::verb::head;
    const unsigned version = msg.version();
    if (server_.opts.Workers == 0) {
      ++lane_.serving;
      lane_.servingSince.store(SteadyNanos(), std::memory_order_relaxed);
      auto answer = runHandler(r);
      --lane_.serving;
      return afterHandler(std::move(answer), head, version);
    }
    asio::post(server_.workers, [self = shared_from_this(), r = std::move(r), head, version]() mutable {
      auto answer = self->runHandler(r);
      asio::post(self->socket_.get_executor(), [self, answer = std::move(answer), head, version]() mutable {
        self->afterHandler(std::move(answer), head, version);
      });
    });
  }

  // Runs the handler on the calling thread (the lane's or a worker's). A handler
  // that throws past every request step gets no answer: null, and the connection closes.
  std::shared_ptr<ResponseRecorder> runHandler(Request& r) {
    auto answer = std::make_shared<ResponseRecorder>();
    try {
      server_.handler(*answer, r);
      return answer;
    } catch (const std::exception& err) {
      ReportToStderr(fmt::format("http: panic serving {}: {}", remoteAddr_, err.what()));
    } catch (...) {
      ReportToStderr(fmt::format("http: panic serving {}: unknown exception", remoteAddr_));
    }
    return nullptr;
  }

  // The bytes of the body the request's reader has not taken.
  uint64_t unreadBytes() const {
    const auto& body = parser_->get().body();
    return body.pending.size() - body.pendingOffset;
  }

  void afterHandler(std::shared_ptr<ResponseRecorder> answer, bool head, unsigned version) {
    if (!answer) return close();
    const bool keepAlive = parser_->get().keep_alive();
    const int64_t limit = server_.opts.BodyBufferLimit;
    if (bodyComplete()) {
      // A body past the limit will be refused; whatever the client still sends of it
      // must not be read as the next request.
      const bool tooLarge = bodyCut_ || bodyFailed_ || static_cast<int64_t>(parser_->get().body().taken) > limit;
      reportDiscard(unreadBytes(), bodyFailed_);
      return writeAnswer(*answer, keepAlive && !tooLarge, head, version);
    }
    const int64_t declared = DeclaredLength(*parser_);
    if (declared > limit) {
      // It cannot end within the limit: nothing more of it is read.
      reportDiscard(unreadBytes() + static_cast<uint64_t>(declared) - parser_->get().body().taken, std::nullopt);
      return writeAnswer(*answer, false, head, version);
    }
    if (declared < 0) {
      // A chunked body may run past the limit: its end is found first, so that the
      // answer can say whether the connection goes on.
      return discardRest([self = shared_from_this(), answer, keepAlive, head, version](bool reachedEnd) {
        self->writeAnswer(*answer, keepAlive && reachedEnd, head, version);
      });
    }
    // Answered right after the header, and the rest of the body, within the limit, is
    // read (and counted, not kept) before the next request.
    drainBeforeNext_ = true;
    writeAnswer(*answer, keepAlive, head, version);
  }

  // Reads the rest of the body without keeping it, reports it to a waiting Discard, and
  // calls `then` with whether the body ended within the cap.
  void discardRest(std::function<void(bool reachedEnd)> then) {
    auto& body = parser_->get().body();
    const uint64_t before = body.taken - (body.pending.size() - body.pendingOffset);
    body.pending.clear();
    body.pendingOffset = 0;
    body.keep = false;
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this(), before, then = std::move(then)](beast::error_code ec, size_t) {
                       const uint64_t bytes = self->parser_->get().body().taken - before;
                       if (ec == http::error::body_limit) {
                         self->bodyCut_ = true;
                         self->reportDiscard(bytes, std::nullopt);
                         return then(false);
                       }
                       if (ec) {
                         self->reportDiscard(bytes, Error(ec == http::error::partial_message ? "unexpected EOF"
                                                                                             : LowerFirst(ec.message())));
                         return self->close();
                       }
                       self->reportDiscard(bytes, std::nullopt);
                       then(true);
                     });
  }

  // Tells a waiting Discard what became of the bytes it left.
  void reportDiscard(uint64_t bytes, const std::optional<Error>& err) {
    if (!discardDone_) return;
    auto done = std::move(discardDone_);
    discardDone_ = nullptr;
    done(bytes, err);
  }

  void writeAnswer(ResponseRecorder& answer, bool keepAlive, bool head, unsigned version) {
    const bool bodyAllowed = StatusAllowsBody(answer.Code());
    const AnswerFraming framing{.Status = answer.Code(),
                                .Version = version,
                                .KeepAlive = keepAlive,
                                .BodyAllowed = bodyAllowed,
                                .BodyBytes = answer.Body().size(),
                                .Date = CurrentHttpDate()};
    if (!WritePlainAnswerHead(answer.ResultHeader(), framing, outHead_)) {
      return writeThroughBeast(answer, keepAlive, head, version);
    }
    outBody_ = bodyAllowed && !head ? answer.TakeBody() : std::string();
    sendAnswer(keepAlive);
  }

  // Writes outHead_ and outBody_. An answer that fits the socket's send buffer, as most
  // do, is written at once and the next request is read without a turn of the event
  // loop in between; the rest of a larger one is written as the socket drains.
  void sendAnswer(bool keepAlive) {
    const std::array<asio::const_buffer, 2> bytes{asio::buffer(outHead_), asio::buffer(outBody_)};
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(bytes);
    if (writesAtOnce_) {
      beast::error_code ec;
      const size_t written = asio::write(socket_, bytes, ec);
      if (ec != asio::error::would_block) return afterSending(ec, keepAlive);
      rest.consume(written);
    }
    asio::async_write(socket_, rest, [self = shared_from_this(), keepAlive](beast::error_code wec, size_t) {
      self->afterSending(wec, keepAlive);
    });
  }

  void afterSending(const beast::error_code& ec, bool keepAlive) {
    std::string().swap(outBody_);
    afterAnswer(ec, keepAlive);
  }

  // The general path, for answers whose fields Beast rewrites (see WritePlainAnswerHead).
  void writeThroughBeast(ResponseRecorder& answer, bool keepAlive, bool head, unsigned version) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version);
    res->result(static_cast<unsigned>(answer.Code()));
    const Headers& fields = answer.ResultHeader();
    for (const auto& [name, value] : fields.Fields()) res->insert(name, value);
    if (!fields.Has("Date")) res->set(http::field::date, CurrentHttpDate());
    if (beast::iequals(fields.Get("Connection"), "close")) keepAlive = false;
    if (StatusAllowsBody(answer.Code())) {
      res->content_length(answer.Body().size());
      if (!head) res->body() = answer.TakeBody();
    }
    res->keep_alive(keepAlive);
    http::async_write(socket_, *res, [self = shared_from_this(), res, keepAlive](beast::error_code ec, size_t) {
      self->afterAnswer(ec, keepAlive);
    });
  }

  void afterAnswer(const beast::error_code& ec, bool keepAlive) {
    if (ec) return close();
    if (drainBeforeNext_) {
      drainBeforeNext_ = false;
      return discardRest([self = shared_from_this(), keepAlive](bool reachedEnd) {
        if (keepAlive && reachedEnd) return self->readHeader();
        self->closeAfterDrain();
      });
    }
    if (!keepAlive) return closeAfterDrain();
    readHeader();
  }

  void closeAfterDrain() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    drainTimer_.emplace(socket_.get_executor());
    drainTimer_->expires_after(kDrainBeforeClose);
    drainTimer_->async_wait([self = shared_from_this()](beast::error_code) { self->close(); });
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(drainBuffer_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  void close() {
    if (drainTimer_) drainTimer_->cancel();
    beast::error_code ignored;
    socket_.close(ignored);
  }

  // The body of a request whose bytes are still arriving: read from the connection as
  // the handler asks for them, on the handler's thread.
  class ConnectionBody final : public Body {
   public:
    explicit ConnectionBody(std::shared_ptr<Session> session) : session_(std::move(session)) {}
    [[nodiscard]] ReadResult Read(std::span<char> out) override { return session_->ReadBody(out); }
    void Discard(DiscardDone done) override { session_->DiscardBody(std::move(done)); }

   private:
    std::shared_ptr<Session> session_;
  };

  tcp::socket socket_;
  HttpServer::Impl& server_;
  IoLane& lane_;
  std::string remoteAddr_;
  // Unbounded: the parser's header limit is what bounds a request header. A capped
  // buffer would refuse any header longer than its cap, with a 400.
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  // The body's read stopped at the cap, or failed.
  bool bodyCut_ = false;
  std::optional<Error> bodyFailed_;
  // A request step's Discard waiting for the rest of the body to be counted.
  Body::DiscardDone discardDone_;
  // The answer went out before the body was read to its end.
  bool drainBeforeNext_ = false;
  std::optional<asio::steady_timer> drainTimer_;
  // The answer being written; one at a time per connection.
  std::string outHead_;
  std::string outBody_;
  bool writesAtOnce_ = false;  // the socket is in non-blocking mode
  std::array<char, 16384> drainBuffer_{};
};

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

IoLane& HttpServer::Impl::quietestLane() {
  const auto load = [](const IoLane& lane) {
    return std::pair(lane.serving.load(std::memory_order_relaxed), lane.connections.load(std::memory_order_relaxed));
  };
  IoLane* best = lanes.front().get();
  for (const auto& lane : lanes) {
    if (load(*lane) < load(*best)) best = lane.get();
  }
  return *best;
}

void HttpServer::Impl::onAccept(const beast::error_code& ec, tcp::socket socket) {
  if (closed) return;
  if (ec) {
    if (IsTemporaryAcceptError(ec)) {
      // Out of descriptors or similar: wait a little longer each time, then retry.
      acceptDelay = std::min(std::max(acceptDelay * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
      ReportToStderr(fmt::format("http: Accept error: {}; retrying in {}ms", LowerFirst(ec.message()), acceptDelay.count()));
      acceptRetry.expires_after(acceptDelay);
      acceptRetry.async_wait([this](beast::error_code) { accept(); });
      return;
    }
    return fail(Error(fmt::format("accept tcp {}: {}", listenText(), LowerFirst(ec.message()))));
  }
  acceptDelay = std::chrono::milliseconds(0);
  IoLane& lane = quietestLane();
  // Counted before the hand-over, so that the check below sees this connection.
  ++openConnections;
  if (auto session = Session::OnLane(std::move(socket), *this, lane)) {
    // The session runs on its lane's threads from its first read on.
    session->Start();
  } else {
    --openConnections;
  }
  if (openConnections.load() < connectionCap) return accept();
  // At the cap: new connections wait in the listen backlog until one closes. Paused first,
  // then checked again, so that a close in between is not missed.
  acceptPaused = true;
  if (openConnections.load() < connectionCap && acceptPaused.exchange(false)) accept();
}

void HttpServer::Impl::onConnectionClosed() {
  if (--openConnections < connectionCap && acceptPaused.exchange(false)) {
    asio::post(ioc, [this] {
      if (!closed) accept();
    });
  }
}

void HttpServer::Impl::watchLanes() {
  constexpr auto kTick = std::chrono::milliseconds(1);
  // How long every thread of a lane must have been in a handler before one is added:
  // longer than a loaded store's ordinary answers (POST's p99 under the sustained load of
  // bench/run is about 12 ms), whose added threads would only press the store harder
  // while a sealing pass writes, and delay the pass.
  constexpr int64_t kHeldNanos = 50'000'000;
  // A bound on the threads added at once, against a store that hangs under thousands of requests.
  constexpr int kMostAdded = 1024;
  while (watching) {
    std::this_thread::sleep_for(kTick);
    const int64_t now = SteadyNanos();
    for (auto& lane : lanes) {
      const bool allHeld = lane->serving.load() >= lane->runners.load();
      if (!allHeld || now - lane->servingSince.load(std::memory_order_relaxed) < kHeldNanos) continue;
      if (addedThreads.load() >= kMostAdded) continue;
      ++lane->runners;
      ++addedThreads;
      std::thread([this, &l = *lane] { runAddedThread(l); }).detach();
    }
  }
}

void HttpServer::Impl::runAddedThread(IoLane& lane) {
  // Leaves as soon as the lane has an idle thread besides it: an added thread that stayed
  // would let more requests press the store at once than the lanes' own threads do.
  while (lane.ioc.run_one() > 0) {
    int runners = lane.runners.load();
    while (runners - lane.serving.load() > 1) {
      if (lane.runners.compare_exchange_weak(runners, runners - 1)) {
        --addedThreads;
        return;
      }
    }
  }
  --lane.runners;
  --addedThreads;
}

void HttpServer::Impl::stopAll() {
  ioc.stop();
  for (auto& lane : lanes) lane->ioc.stop();
}

void HttpServer::Impl::fail(Error err) {
  {
    sync::MutexLock lock(mu);
    if (!serveError) serveError = std::move(err);
  }
  stopAll();
}

HttpServer::HttpServer(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() = default;

Status HttpServer::Listen() {
  Impl& s = *impl_;
  std::string where = s.listenText();
  tcp::endpoint endpoint;
  bool dualStack = false;
  if (s.opts.Address.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(s.opts.Port));
    dualStack = true;
  } else {
    tcp::resolver resolver(s.ioc);
    beast::error_code ec;
    auto results = resolver.resolve(s.opts.Address, std::to_string(s.opts.Port), ec);
    if (ec || results.empty()) {
      return Fail(fmt::format("listen tcp {}: lookup {}: {}", where, s.opts.Address,
                              ec ? LowerFirst(ec.message()) : "no such host"));
    }
    endpoint = results.begin()->endpoint();
  }

  beast::error_code ec;
  s.acceptor.open(endpoint.protocol(), ec);
  if (ec && dualStack) {
    // No IPv6 on this machine: every IPv4 address then.
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(s.opts.Port));
    dualStack = false;
    ec = {};
    s.acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return Fail(fmt::format("listen tcp {}: socket: {}", where, LowerFirst(ec.message())));
  if (dualStack) s.acceptor.set_option(asio::ip::v6_only(false), ec);
  s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  s.acceptor.bind(endpoint, ec);
  if (ec) return Fail(fmt::format("listen tcp {}: bind: {}", where, LowerFirst(ec.message())));
  s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(fmt::format("listen tcp {}: listen: {}", where, LowerFirst(ec.message())));
  s.boundPort = s.acceptor.local_endpoint().port();
  return {};
}

int HttpServer::BoundPort() const { return impl_->boundPort; }

Status HttpServer::Serve() {
  Impl& s = *impl_;
  if (!s.acceptor.is_open()) return Fail("http: Server is not listening");
  s.accept();
  std::vector<std::thread> threads;
  for (auto& lane : s.lanes) threads.emplace_back([&ioc = lane->ioc] { ioc.run(); });
  s.watching = true;
  std::thread watch([&s] { s.watchLanes(); });
  s.ioc.run();
  s.stopAll();
  s.watching = false;
  watch.join();
  for (auto& t : threads) t.join();
  // Added threads leave their lane's stopped loop at once; a handler may still hold one.
  while (s.addedThreads.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  beast::error_code ignored;
  s.acceptor.close(ignored);
  sync::MutexLock lock(s.mu);
  if (s.serveError) return Fail(*s.serveError);
  return Fail("http: Server closed");
}

void HttpServer::Shutdown() {
  Impl& s = *impl_;
  s.closed = true;
  asio::post(s.ioc, [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.acceptRetry.cancel();
  });
  s.stopAll();
}

}  // namespace vantrel::webserver
