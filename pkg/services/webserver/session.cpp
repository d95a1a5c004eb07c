#include "pkg/services/webserver/session.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "pkg/services/webserver/answer_head.hpp"
#include "pkg/services/webserver/recorder.hpp"
#include "pkg/services/webserver/request_framing.hpp"

namespace vantrel::webserver {

namespace {

constexpr size_t kMaxHeaderBytes = 1 << 20;
// After a refused body the client may still be sending; reading on for a moment
// before closing keeps the kernel from resetting the connection under our answer.
constexpr auto kDrainBeforeClose = std::chrono::milliseconds(500);

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

bool StatusAllowsBody(int status) { return !(status == 204 || status == 304 || (status >= 100 && status < 200)); }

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
    if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
        ec == http::error::end_of_stream || ec == http::error::partial_message) {
      return close();
    }
    if (ec == http::error::header_limit) return writeRawAndClose(431, "Request Header Fields Too Large");
    writeRawAndClose(400, "Bad Request");
  }

  void writeRawAndClose(int status, std::string_view reason, std::string_view detail = {}) {
    std::string body = fmt::format("{} {}{}", status, reason, detail);
    auto text = std::make_shared<std::string>(
        fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", status,
                    reason, body));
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
                         self->reportDiscard(
                             bytes,
                             Error(ec == http::error::partial_message ? "unexpected EOF" : LowerFirst(ec.message())));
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

bool StartSession(tcp::socket accepted, HttpServer::Impl& server, IoLane& lane) {
  auto session = Session::OnLane(std::move(accepted), server, lane);
  if (!session) return false;
  // The session runs on its lane's threads from its first read on.
  session->Start();
  return true;
}

}  // namespace vantrel::webserver
