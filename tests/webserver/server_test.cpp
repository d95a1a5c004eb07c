/*
 * Runs a real HttpServer on a free local port and talks to it over sockets with hand-written
 * requests. ServerFixture builds the router, starts listening, and serves on a second thread until
 * its destructor shuts the server down. Client writes raw bytes and parses answers, so tests can
 * send partial, pipelined or malformed requests. Most tests look at what happens on a connection
 * after an answer: whether it goes on at the right byte or is closed. Others block handlers or
 * hold back bodies to show that different connections still get served.
 */
#include "pkg/services/webserver/server.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "pkg/services/webserver/lib/middleware/max_body_size.hpp"
#include "pkg/services/webserver/steps.hpp"

namespace vantrel::webserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Small, so that tests can pass it with little data. The fixture uses it for the body limit step
// and for the server's BodyBufferLimit alike.
constexpr int64_t kLimit = 1000;

// 8 MiB, far more than a socket's send buffer, in a pattern that shows a byte out of place.
const std::string& LargeBody() {
  // Built once and then shared: the handler on a server thread and the test both call this, and
  // the initialisation of a local static is thread-safe.
  static const std::string body = [] {
    std::string text(8 << 20, '\0');
    // Each letter stands 7 times, so the pattern repeats every 7 * 26 = 182 bytes. That does not
    // divide a power of two: a lost block of 4096 bytes shifts the text by 92 places and shows.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i / 7) % 26);
    return text;
  }();
  return body;
}

// A server on a free port with a few routes behind the recoverer and the body limit.
class ServerFixture {
 public:
  explicit ServerFixture(ServerOptions options = {}) {
    // The recoverer comes first and so encloses the limit and the handlers, turning an exception
    // from either into an answer. Both steps have to precede the routes, or the router aborts.
    router_.Use(Recoverer());
    router_.Use(middleware::MaxRequestBodySize(kLimit));
    router_.Get("/text", [](ResponseWriter& w, Request&) { (void)w.Write("hello"); });
    router_.Get("/empty", [](ResponseWriter&, Request&) {});
    router_.Get("/throw", [](ResponseWriter&, Request&) { throw std::runtime_error("handler failed"); });
    // Leaves the body untouched, so it is up to the server to get past it before the next request.
    router_.Post("/refuse", [](ResponseWriter& w, Request&) {
      w.WriteHeader(400);
      (void)w.Write("refused before reading");
    });
    // Answers "bytes read:declared length:first 16 bytes". A chunked body has no declared length
    // and shows -1, so "abcde" in chunks gives "5:-1:abcde". A body over the limit makes ReadAll
    // fail and gives 401.
    router_.Post("/echo", [](ResponseWriter& w, Request& r) {
      std::string body;
      if (auto st = ReadAll(*r.Body, body); !st) {
        w.WriteHeader(401);
        (void)w.Write("Unauthorized");
        return;
      }
      (void)w.Write(std::to_string(body.size()) + ":" + std::to_string(r.ContentLength) + ":" + body.substr(0, 16));
    });
    // The wait is bounded at 10 s, so a test that fails before opening the gate still comes to an
    // end.
    router_.Get("/wait", [this](ResponseWriter& w, Request&) {
      // A handler blocked on a slow store, until the test opens the gate.
      const bool opened = gateOpened_.wait_for(10s) == std::future_status::ready;
      (void)w.Write(opened ? "waited" : "gate never opened");
    });
    // The callback may run on a server thread after this handler has returned, as the answer can
    // go out before the body arrives. It therefore records its outcome under the mutex and wakes
    // NextDiscard.
    router_.Post("/discard", [this](ResponseWriter& w, Request& r) {
      r.Body->Discard([this](uint64_t bytes, const std::optional<Error>& err) {
        std::lock_guard lock(discardMu_);
        discarded_.push_back(fmt::format("{}:{}", bytes, err ? err->Message() : "ok"));
        discardSeen_.notify_all();
      });
      w.WriteHeader(202);
    });
    router_.Get("/large", [](ResponseWriter& w, Request&) { (void)w.Write(LargeBody()); });
    router_.Get("/sleep", [](ResponseWriter& w, Request&) {
      std::this_thread::sleep_for(50ms);
      (void)w.Write("slept");
    });
    // These three override whatever the caller passed; the other options are kept. Port 0 lets the
    // system choose a free port, which BoundPort then reports.
    options.Address = "127.0.0.1";
    options.Port = 0;
    options.BodyBufferLimit = kLimit;
    server_ = std::make_unique<HttpServer>(options, router_.AsHandler());
    // Listening is finished before the constructor returns, so a test can connect at once, even if
    // the thread that serves has not started yet.
    auto listened = server_->Listen();
    if (!listened) throw std::runtime_error(listened.error().Message());
    // Serve blocks until the server is shut down, so it needs a thread of its own. Its result is
    // collected in the destructor.
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  ~ServerFixture() {
    // The gate is opened first so that no handler is left waiting in "/wait" while the server
    // shuts down. Only after Shutdown can the result of Serve be awaited, and it is an error even
    // for an orderly end.
    OpenGate();
    server_->Shutdown();
    auto result = serving_.get();
    EXPECT_EQ(result.error().Message(), "http: Server closed");
  }
  int Port() const { return server_->BoundPort(); }
  // The next outcome a Discard of "/discard" reported ("bytes:ok" or "bytes:error"),
  // waiting for it; "none" when none came within 10 s.
  std::string NextDiscard() {
    std::unique_lock lock(discardMu_);
    // The predicate covers an outcome that came in before this call. Outcomes are handed out
    // oldest first, one for each call.
    if (!discardSeen_.wait_for(lock, 10s, [this] { return !discarded_.empty(); })) return "none";
    std::string next = discarded_.front();
    discarded_.erase(discarded_.begin());
    return next;
  }
  // Lets every request to "/wait" answer.
  void OpenGate() {
    // A promise can be set only once and throws on a second try. The flag lets a test open the
    // gate and the destructor call this again. It is not locked, so call this from the test's own
    // thread.
    if (!gateOpen_) gate_.set_value();
    gateOpen_ = true;
  }

 private:
  std::promise<void> gate_;
  // Initialised from gate_, which therefore has to be declared above it. It is shared, so several
  // requests can wait on the same gate.
  std::shared_future<void> gateOpened_ = gate_.get_future().share();
  bool gateOpen_ = false;
  std::mutex discardMu_;
  std::condition_variable discardSeen_;
  std::vector<std::string> discarded_;
  // Declared before server_, which was given a handler made from it, so that the router is
  // destroyed after the server.
  Router router_;
  std::unique_ptr<HttpServer> server_;
  std::future<Status> serving_;
};

// A client connection that writes raw bytes and parses answers.
class Client {
 public:
  explicit Client(int port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  void Send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // Makes a read that waits longer than `timeout` fail (throw) instead of hanging the test.
  void GiveUpReadsAfter(std::chrono::seconds timeout) {
    timeval tv{.tv_sec = static_cast<time_t>(timeout.count()), .tv_usec = 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  http::response<http::string_body> Read(bool head = false) {
    http::response_parser<http::string_body> parser;
    // An answer to HEAD may declare a length without sending a body. Without skip the parser would
    // wait for bytes that don't come.
    parser.skip(head);
    // Lifts Beast's default limit, so that the size of the answer to "/large" plays no part.
    parser.body_limit(boost::none);
    // May read further than this answer. The surplus stays in buffer_, from which the next Read
    // takes the second of two pipelined answers.
    http::read(socket_, buffer_, parser);
    return parser.release();
  }

  http::response<http::string_body> Roundtrip(std::string_view bytes) {
    Send(bytes);
    return Read();
  }

  // True when the server has closed the connection (reads end of stream).
  bool ClosedByServer() {
    beast::error_code ec;
    char c;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// extra holds whole header fields, each with its own line end. The last line break in the format
// closes the header.
std::string Get(std::string_view path, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n{}\r\n", path, extra);
}
std::string Post(std::string_view path, std::string_view body) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", path, body.size(), body);
}

TEST(HttpServer, KeepAliveStaysCorrectAfterEveryKindOfAnswer) {
  ServerFixture server;
  Client c(server.Port());
  ::testing::internal::CaptureStderr();
  // Every answer uses the same connection, and the second round repeats them all. If one kind of
  // answer left bytes behind or took too many, a later answer would come out wrong.
  for (int round = 0; round < 2; ++round) {
    auto text = c.Roundtrip(Get("/text"));
    EXPECT_EQ(text.result_int(), 200);
    EXPECT_EQ(text.body(), "hello");
    EXPECT_EQ(text[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(text[http::field::content_length], "5");
    EXPECT_FALSE(text[http::field::date].empty());

    auto empty = c.Roundtrip(Get("/empty"));
    EXPECT_EQ(empty.result_int(), 200);
    EXPECT_EQ(empty.body(), "");
    EXPECT_EQ(empty[http::field::content_type], "");
    EXPECT_EQ(empty[http::field::content_length], "0");

    auto missing = c.Roundtrip(Get("/missing"));
    EXPECT_EQ(missing.result_int(), 404);
    EXPECT_EQ(missing.body(), "404 page not found\n");

    // The route refuses the method without reading the body, so the "x" also has to be skipped
    // before the next request.
    auto wrongMethod = c.Roundtrip(Post("/text", "x"));
    EXPECT_EQ(wrongMethod.result_int(), 405);
    EXPECT_EQ(wrongMethod[http::field::allow], "GET");

    auto thrown = c.Roundtrip(Get("/throw"));
    EXPECT_EQ(thrown.result_int(), 500);
    EXPECT_EQ(thrown.body(), "");

    // Answered without reading the body: the body must not be taken for the next request.
    auto refused = c.Roundtrip(Post("/refuse", "GET /text HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(refused.result_int(), 400);
    EXPECT_EQ(refused.body(), "refused before reading");

    // Chunks of 3 and 2 bytes make 5, and the declared length shows as -1.
    auto chunked = c.Roundtrip(
        "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.result_int(), 200);
    EXPECT_EQ(chunked.body(), "5:-1:abcde");
    // Codings are matched without regard to case, and spread over fields they are one list.
    auto chunkedLater = c.Roundtrip(
        "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: ,\r\nTransfer-Encoding: Chunked\r\n\r\n"
        "3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(chunkedLater.result_int(), 200);
    EXPECT_EQ(chunkedLater.body(), "3:-1:abc");

    c.Send("HEAD /text HTTP/1.1\r\nHost: t\r\n\r\n");
    // Read with true, because no body follows an answer to HEAD. The route serves GET alone, hence
    // 405.
    auto head = c.Read(true);
    EXPECT_EQ(head.result_int(), 405);
  }
  // Two requests sent at once are answered in order.
  c.Send(Get("/sleep") + Get("/text"));
  // The first handler sleeps for 50 ms, yet its answer has to arrive before that of the quick
  // second one.
  EXPECT_EQ(c.Read().body(), "slept");
  EXPECT_EQ(c.Read().body(), "hello");
  // Holds what the server wrote to stderr during both rounds, including the message of the
  // exception thrown by "/throw".
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("panic: handler failed"), std::string::npos) << err;
}

TEST(HttpServer, AnAnswerLargerThanTheSendBufferArrivesWholeAndTheConnectionGoesOn) {
  ServerFixture server;
  Client c(server.Port());
  // The second request waits in the server's input while the first answer is written.
  c.Send(Get("/large") + Get("/text"));
  // Not read for a while: the server's writes of the first answer fill the socket and wait.
  std::this_thread::sleep_for(200ms);
  auto large = c.Read();
  EXPECT_EQ(large.result_int(), 200);
  EXPECT_EQ(large[http::field::content_length], std::to_string(LargeBody().size()));
  // EXPECT_TRUE and not EXPECT_EQ, so that a failure prints the size and not two texts of 8 MiB.
  EXPECT_TRUE(large.body() == LargeBody()) << "the body differs; its size is " << large.body().size();
  EXPECT_EQ(c.Read().body(), "hello");
}

TEST(HttpServer, BodyAtTheLimitIsReadAndOnePastIsRefusedThenTheConnectionCloses) {
  ServerFixture server;
  Client c(server.Port());
  auto atLimit = c.Roundtrip(Post("/echo", std::string(kLimit, 'a')));
  EXPECT_EQ(atLimit.result_int(), 200);
  // 1000 bytes read, 1000 declared, and the first 16 of them.
  EXPECT_EQ(atLimit.body(), "1000:1000:aaaaaaaaaaaaaaaa");
  EXPECT_TRUE(atLimit.keep_alive());

  auto past = c.Roundtrip(Post("/echo", std::string(kLimit + 1, 'a')));
  EXPECT_EQ(past.result_int(), 401);
  EXPECT_EQ(past.body(), "Unauthorized");
  // One byte over the limit costs the connection: the answer announces the close, and the server
  // then carries it out.
  EXPECT_FALSE(past.keep_alive());
  EXPECT_TRUE(c.ClosedByServer());
}

TEST(HttpServer, FarOversizedBodyStillGetsItsAnswer) {
  ServerFixture server;
  Client c(server.Port());
  std::string body(4 << 20, 'z');
  // Sending 4 MiB blocks once the server stops reading, so it runs on its own thread while this
  // one reads the answer. With both on one thread the test could hang in Send.
  std::thread sender([&] {
    try {
      c.Send(Post("/echo", body));
    } catch (const std::exception&) {
      // The server may close before the whole body is sent.
    }
  });
  auto answer = c.Read();
  sender.join();
  EXPECT_EQ(answer.result_int(), 401);
  EXPECT_EQ(answer.body(), "Unauthorized");
}

TEST(HttpServer, ExpectContinueGetsA100First) {
  ServerFixture server;
  Client c(server.Port());
  c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.Read();
  // The interim answer has no body and is parsed as a message of its own. The client sends the
  // three bytes only after it, and the final answer follows as the second message.
  EXPECT_EQ(interim.result_int(), 100);
  c.Send("xyz");
  auto answer = c.Read();
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer.body(), "3:3:xyz");
}

TEST(HttpServer, ASlowBodyAndIdleConnectionsHoldNoWorker) {
  ServerOptions options;
  // One I/O thread and one worker, so anything that held either of them while waiting for input
  // would leave nobody to serve the fast client.
  options.IoThreads = 1;
  options.Workers = 1;
  ServerFixture server(options);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<Client>(server.Port()));
  Client slow(server.Port());
  // Only 3 of the 10 declared bytes are sent. The pause after it gives the server time to read
  // them and start waiting for the rest, before the fast client comes in.
  slow.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
  std::this_thread::sleep_for(20ms);
  Client fast(server.Port());
  auto answer = fast.Roundtrip(Get("/text"));
  EXPECT_EQ(answer.body(), "hello");
  // The missing 7 bytes complete the body, and the answer shows both parts joined in order.
  slow.Send("defghij");
  EXPECT_EQ(slow.Read().body(), "10:10:abcdefghij");
}

TEST(HttpServer, AHandlerBlockedOnItsThreadHoldsUpNoNewConnection) {
  ServerOptions options;
  options.IoThreads = 2;
  // Without workers a handler runs on the I/O thread of its connection, so "/wait" really blocks
  // one of the two.
  options.Workers = 0;
  ServerFixture server(options);
  // One connection per I/O thread; then the first one's handler blocks its thread.
  Client blocked(server.Port());
  Client idle(server.Port());
  blocked.Send(Get("/wait"));
  // Gives the handler time to reach its wait before the new connection is made.
  std::this_thread::sleep_for(50ms);
  Client later(server.Port());
  EXPECT_EQ(later.Roundtrip(Get("/text")).body(), "hello");
  EXPECT_EQ(idle.Roundtrip(Get("/text")).body(), "hello");
  server.OpenGate();
  EXPECT_EQ(blocked.Read().body(), "waited");
  // After the blocked thread is free again, the connection that was opened meanwhile still has to
  // work.
  EXPECT_EQ(later.Roundtrip(Get("/text")).body(), "hello");
}

// Options for servers without workers, whose handlers run on the I/O threads themselves. The
// number of threads then is the number of handlers that can block before a loop has to be taken
// over.
ServerOptions HandlersOnTheirLane(unsigned ioThreads) {
  ServerOptions options;
  options.IoThreads = ioThreads;
  options.Workers = 0;
  return options;
}

TEST(HttpServer, AnAnswerGivenBeforeTheBodyGoesOutAtOnceAndTheBodyIsNotTakenForARequest) {
  ServerFixture server(HandlersOnTheirLane(2));
  // Within the limit: answered before a byte of the body is sent; the body, a request's
  // text, is then read past, and the connection goes on.
  const std::string hidden = "GET /text HTTP/1.1\r\nHost: t\r\n\r\n";
  // Filled up to 600 bytes, below the limit of 1000, so the server may read past the body and keep
  // the connection.
  const std::string body = hidden + std::string(600 - hidden.size(), 'x');
  Client c(server.Port());
  c.GiveUpReadsAfter(10s);
  // Sends the header alone. The answer has to arrive while the body is still outstanding.
  c.Send(fmt::format("POST /refuse HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", body.size()));
  auto refused = c.Read();
  EXPECT_EQ(refused.result_int(), 400);
  EXPECT_TRUE(refused.keep_alive());
  // The next request asks for "/empty" so that its answer differs from that of the hidden one.
  // Were the body taken for a request, "hello" would come back here.
  c.Send(body + Get("/empty"));
  auto next = c.Read();
  EXPECT_EQ(next.result_int(), 200);
  EXPECT_EQ(next.body(), "");

  // Declared past the limit: answered at once, and the connection closes.
  Client over(server.Port());
  over.GiveUpReadsAfter(10s);
  // Declares 90 MiB and sends none of it. The length alone puts it past the limit, so the server
  // can close without waiting for the body.
  over.Send(fmt::format("POST /refuse HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", 90 << 20));
  auto overAnswer = over.Read();
  EXPECT_EQ(overAnswer.result_int(), 400);
  EXPECT_FALSE(overAnswer.keep_alive());
  EXPECT_TRUE(over.ClosedByServer());

  // Chunked: its end is found first, then the answer says whether the connection goes on.
  Client chunked(server.Port());
  chunked.GiveUpReadsAfter(10s);
  // The chunk size is written in hexadecimal: the hidden request has 31 bytes, so the size line is
  // "1f".
  auto within = chunked.Roundtrip("POST /refuse HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                  fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", hidden.size(), hidden));
  EXPECT_EQ(within.result_int(), 400);
  EXPECT_TRUE(within.keep_alive());
  EXPECT_EQ(chunked.Roundtrip(Get("/text")).body(), "hello");
}

TEST(HttpServer, ADiscardedBodyIsCountedAfterTheAnswerAndAgainstTheLimit) {
  ServerFixture server(HandlersOnTheirLane(2));
  Client c(server.Port());
  c.GiveUpReadsAfter(10s);
  c.Send("POST /discard HTTP/1.1\r\nHost: t\r\nContent-Length: 800\r\n\r\n");
  EXPECT_EQ(c.Read().result_int(), 202);
  // Sent after the 202 has been read, so the count of 800 can only be made after the answer.
  c.Send(std::string(800, 'd'));
  EXPECT_EQ(server.NextDiscard(), "800:ok");
  EXPECT_EQ(c.Roundtrip(Get("/text")).body(), "hello");

  // Past the limit, chunked: the count stops one byte past it.
  const std::string chunk(600, 'e');
  // 258 in hexadecimal is 600, so the two chunks hold 1200 bytes against a limit of 1000. The
  // count reported is 1001, the first byte that proves the excess.
  auto past = c.Roundtrip("POST /discard HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          fmt::format("258\r\n{}\r\n258\r\n{}\r\n0\r\n\r\n", chunk, chunk));
  EXPECT_EQ(past.result_int(), 202);
  EXPECT_FALSE(past.keep_alive());
  EXPECT_EQ(server.NextDiscard(), fmt::format("{}:http: request body too large", kLimit + 1));

  // Declared past the limit: known at once, nothing is read.
  Client declared(server.Port());
  declared.GiveUpReadsAfter(10s);
  declared.Send("POST /discard HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_EQ(declared.Read().result_int(), 202);
  // The number reported is the declared length, as no byte of the body was sent.
  EXPECT_EQ(server.NextDiscard(), "5000:http: request body too large");
}

TEST(HttpServer, AHandlerBlockedOnTheOnlyLaneHoldsUpNoOtherConnection) {
  // A single I/O thread and no workers, so the blocked handler sits on the one thread that would
  // serve the other client.
  ServerFixture server(HandlersOnTheirLane(1));
  Client blocked(server.Port());
  blocked.Send(Get("/wait"));
  std::this_thread::sleep_for(50ms);
  // The same lane, the only one: its loop is taken over while the handler waits.
  Client other(server.Port());
  other.GiveUpReadsAfter(10s);
  EXPECT_EQ(other.Roundtrip(Get("/text")).body(), "hello");
  // Goes further than the plain GET: reading a body has to work as well while the first handler is
  // blocked.
  EXPECT_EQ(other.Roundtrip(Post("/echo", "abc")).body(), "3:3:abc");
  server.OpenGate();
  EXPECT_EQ(blocked.Read().body(), "waited");
}

TEST(HttpServer, ABodyReadOnTheLaneAsItArrivesHoldsUpNoOtherConnection) {
  ServerFixture server(HandlersOnTheirLane(1));
  Client slow(server.Port());
  // The handler reads the body as it arrives, and 7 of the 10 bytes are held back. It is now
  // waiting for input on the only thread, and the fast client has to be served meanwhile.
  slow.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
  std::this_thread::sleep_for(50ms);
  Client fast(server.Port());
  fast.GiveUpReadsAfter(10s);
  EXPECT_EQ(fast.Roundtrip(Get("/text")).body(), "hello");
  slow.Send("defghij");
  EXPECT_EQ(slow.Read().body(), "10:10:abcdefghij");
}

TEST(HttpServer, AtTheConnectionCapNewConnectionsWaitInTheBacklogUntilOneCloses) {
  ServerOptions options = HandlersOnTheirLane(2);
  options.MaxConnections = 3;
  ServerFixture server(options);
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Client>(server.Port()));
    // The answer proves that the server has accepted this connection, so all three places are
    // taken before the fourth client connects.
    EXPECT_EQ(open.back()->Roundtrip(Get("/text")).body(), "hello");
  }
  // Connected by the kernel, but not served while three are open.
  auto waiting = std::make_unique<Client>(server.Port());
  waiting->GiveUpReadsAfter(15s);
  waiting->Send(Get("/text"));
  // Read blocks until there is an answer, so it runs on another thread while the test watches the
  // future. waiting is declared first and so outlives that thread.
  auto answered = std::async(std::launch::async, [&] { return waiting->Read().body(); });
  EXPECT_EQ(answered.wait_for(300ms), std::future_status::timeout);
  // Destroys the last client, which closes its socket and frees one of the three places.
  open.pop_back();
  ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answered.get(), "hello");
}

TEST(HttpServer, UnreadableRequestsGet400AndClose) {
  ServerFixture server;
  struct Case {
    std::string request, body;
  };
  // The cases are a line that is no request, a broken escape in the target, and HTTP/1.1 without a
  // Host field. Each one ends its connection, so each gets a new client.
  for (const auto& [request, body] : std::vector<Case>{
           {"GARBAGE\r\n\r\n", "400 Bad Request"},
           {"GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", "400 Bad Request"},
           {"GET /text HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header"},
       }) {
    Client c(server.Port());
    auto answer = c.Roundtrip(request);
    EXPECT_EQ(answer.result_int(), 400) << request;
    EXPECT_EQ(answer.body(), body) << request;
    EXPECT_TRUE(c.ClosedByServer()) << request;
  }
}

TEST(HttpServer, TransferCodingsOtherThanAFinalChunkedAreRefusedAndCloseTheConnection) {
  ServerFixture server;
  // Each body holds a whole second request: served, it would be a request no proxy saw.
  const std::string hidden = "GET /text HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    std::string fields;
    int status;
    std::string body;
  };
  const std::string unsupported = "501 Not Implemented: unsupported transfer coding";
  const std::string notLast = "400 Bad Request: chunked is not the last transfer coding";
  // A coding the server does not support gives 501, also when chunked follows it. A list in which
  // chunked is not the single last entry gives 400, since the end of the body can't be told from
  // it. "xchunked" shows that names are compared whole.
  for (const auto& [fields, status, body] : std::vector<Case>{
           {"Transfer-Encoding: xchunked\r\n", 501, unsupported},
           {"Transfer-Encoding: gzip\r\n", 501, unsupported},
           {"Transfer-Encoding: gzip, chunked\r\n", 501, unsupported},
           {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501, unsupported},
           {"Transfer-Encoding: chunked, identity\r\n", 400, notLast},
           // The parser itself refuses a field after the one that made the body chunked.
           {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", 400, "400 Bad Request"},
           {"Transfer-Encoding: chunked, chunked\r\n", 400, notLast},
           {"Transfer-Encoding: , \r\n", 400, "400 Bad Request: Transfer-Encoding names no coding"},
           {"Transfer-Encoding: ,\r\nX-Between: 1\r\nTransfer-Encoding: gzip\r\n", 501, unsupported},
       }) {
    Client c(server.Port());
    // The hidden request follows the header directly. The connection has to close after the
    // refusal, so that these bytes are not read as the next request.
    c.Send(fmt::format("POST /echo HTTP/1.1\r\nHost: t\r\n{}\r\n{}", fields, hidden));
    auto answer = c.Read();
    EXPECT_EQ(answer.result_int(), status) << fields;
    EXPECT_EQ(answer.body(), body) << fields;
    EXPECT_FALSE(answer.keep_alive()) << fields;
    EXPECT_TRUE(c.ClosedByServer()) << fields;
  }
}

// `count` header fields of `bytes` bytes each.
std::string PaddingFields(int count, size_t bytes) {
  std::string fields;
  for (int i = 0; i < count; ++i) fields += fmt::format("X-Pad-{}: {}\r\n", i, std::string(bytes, 'b'));
  return fields;
}

TEST(HttpServer, LongHeadersAreReadAndTooLongOnesGet431) {
  ServerFixture server;
  // 9000 bytes passed the 8 KiB read buffer the server once had.
  for (const std::string& extra : {PaddingFields(1, 9000), PaddingFields(1, 60000), PaddingFields(100, 1000)}) {
    // 60000 bytes in one field and 100 fields of 1000 bytes both fit: the first stays within the
    // size of a single field, the second within that of the whole header.
    Client c(server.Port());
    auto answer = c.Roundtrip(Get("/text", extra));
    EXPECT_EQ(answer.result_int(), 200) << extra.size();
    EXPECT_EQ(answer.body(), "hello") << extra.size();
  }
  // Past the 1 MiB header limit, and one field longer than Beast's field store takes.
  for (const std::string& extra : {PaddingFields(1100, 1000), PaddingFields(1, 100000)}) {
    // 1100 fields of 1000 bytes come to more than 1.1 million bytes, above the 1048576 of 1 MiB.
    // The other case stays far below that and fails by the length of its one field.
    Client c(server.Port());
    auto answer = c.Roundtrip(Get("/text", extra));
    EXPECT_EQ(answer.result_int(), 431) << extra.size();
    EXPECT_EQ(answer.body(), "431 Request Header Fields Too Large") << extra.size();
    EXPECT_TRUE(c.ClosedByServer()) << extra.size();
  }
  // The refusals closed their own connections, and the server itself has to go on serving new
  // ones.
  Client after(server.Port());
  EXPECT_EQ(after.Roundtrip(Get("/text")).body(), "hello");
}

TEST(HttpServer, Http10ClosesUnlessAskedToKeepAlive) {
  ServerFixture server;
  Client plain(server.Port());
  // HTTP/1.0 needs no Host field, unlike HTTP/1.1, and its connections close by default.
  auto first = plain.Roundtrip("GET /text HTTP/1.0\r\n\r\n");
  EXPECT_EQ(first.body(), "hello");
  EXPECT_TRUE(plain.ClosedByServer());

  Client kept(server.Port());
  auto answer = kept.Roundtrip("GET /text HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  // The answer has to say keep-alive in so many words, because an HTTP/1.0 client otherwise
  // expects the close. The second request on the same socket then shows that it was kept.
  EXPECT_EQ(answer[http::field::connection], "keep-alive");
  EXPECT_EQ(kept.Roundtrip("GET /text HTTP/1.0\r\nConnection: keep-alive\r\n\r\n").body(), "hello");
}

TEST(HttpServer, TakenPortFailsToListen) {
  ServerFixture first;
  Router router;
  ServerOptions options;
  options.Address = "127.0.0.1";
  options.Port = first.Port();
  // Creating the server does not touch the port yet. The clash appears in Listen, which returns it
  // as an error value that names address and port.
  HttpServer second(options, router.AsHandler());
  auto listened = second.Listen();
  ASSERT_FALSE(listened.has_value());
  EXPECT_EQ(listened.error().Message(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", first.Port()));
}

}  // namespace
}  // namespace vantrel::webserver
