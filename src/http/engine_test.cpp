/*
 * Drives the HTTP engine through real sockets: a wire server listens on a port the system picks,
 * and the client sends hand-written request bytes, so malformed input is as easy to send as valid
 * input. The EngineTest cases share one engine, built once for the suite with its chain members
 * first and its routes after. A request passes the access log, recovery, cross-origin and token
 * members before it reaches a handler or the 404 answer. Tests that need another mode, listener or
 * process build their own engine. The shared engine is not changed once it serves, so those tests
 * can run in any order.
 */
#include "http/engine.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/failure.h"
#include "http/access_log.h"
#include "http/cors.h"
#include "http/recovery.h"
#include "http1/wire_server.h"
#include "http/test_support.h"

namespace kvstore::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// The bound is inclusive: a body of 4096 bytes is served and one of 4097 is refused with 413.
constexpr std::size_t kMaxBody = 4096;
constexpr char kRefusal[] = R"({"success":false,"value":""})";

// A stand-in for the token check: "X-Token: ok" passes, anything else is refused with 200.
// "X-Set-Status" changes the status and goes on, as a member may.
boost::asio::awaitable<void> TokenCheck(RequestContext& c) {
  // The value must be a number that fits an int, since std::stoi throws on anything else.
  if (const std::string_view status = c.Header("X-Set-Status"); !status.empty()) {
    c.SetStatus(std::stoi(std::string(status)));
  }
  if (c.Header("X-Token") != "ok") {
    // The refusal has the same status as a handler's answer, so tests tell the two apart by the
    // body.
    c.JSON(200, kRefusal);
    c.Abort();
    co_return;
  }
  co_await c.Next();
}

struct WireAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool keep_alive = false;

  // A missing field and an empty one both read as an empty string, so a check that must prove
  // absence counts the key in headers instead.
  std::string Header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A blocking client that holds one connection for its whole life. A failed connect, write or read
// throws, which fails the calling test unless the test catches it.
class HttpClient {
 public:
  explicit HttpClient(unsigned short port, const char* host = "127.0.0.1") : socket_(loop_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address(host), port));
  }
  void Send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  WireAnswer Read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    // An answer to HEAD announces a Content-Length but carries no body; without the skip the
    // parser would wait for bytes that never come.
    parser.skip(head);
    parser.body_limit(1 << 20);
    // The read may take in more than one answer. The surplus stays in buffer_, where the next Read
    // finds it, so the buffer has to live as long as the connection.
    bhttp::read(socket_, buffer_, parser);
    WireAnswer r;
    r.status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get()) {
      std::string name(field.name_string());
      // std::tolower is undefined for negative values, hence the step through unsigned char.
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // A repeated field keeps its last value only.
      r.headers[name] = std::string(field.value());
    }
    r.body = parser.get().body();
    r.keep_alive = parser.get().keep_alive();
    return r;
  }
  WireAnswer Exchange(std::string_view bytes, bool head = false) {
    Send(bytes);
    return Read(head);
  }
  // True when the server has closed its side (after any pending bytes).
  bool ClosedByServer() {
    // The read blocks until a byte, the end of the stream or an error arrives. Leftover bytes in
    // buffer_ or a newly read byte give false. A reset counts as closed, because TCP may send one
    // when a side closes with unread input.
    char byte;
    boost::system::error_code ec;
    while (buffer_.size() == 0) {
      socket_.read_some(asio::buffer(&byte, 1), ec);
      if (ec) return ec == asio::error::eof || ec == asio::error::connection_reset;
      return false;
    }
    return false;
  }
  tcp::socket& socket() { return socket_; }

 private:
  // Declared before socket_, which is built on it and must be destroyed first. All calls are
  // synchronous, so the loop is never run.
  asio::io_context loop_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// Serves `engine` on its own I/O threads from construction until destruction.
class Serving {
 public:
  explicit Serving(const Engine& engine, const std::string& listen = "127.0.0.1:0",
                   http1::WireServerOptions options = {.io_threads = 2,
                                                      .max_body_bytes = kMaxBody})
      : server_(options) {
    const Result<std::string> bound = server_.AddListener(listen, engine);
    // On failure the server is not started and port_ stays 0. ASSERT macros cannot be used here,
    // as they return a value from a constructor.
    if (!bound) {
      ADD_FAILURE() << listen << ": " << bound.error().message();
      return;
    }
    // The last colon is the one before the port: in "[::1]:41235" the earlier ones belong to the
    // address.
    port_ = static_cast<unsigned short>(std::stoi(bound->substr(bound->rfind(':') + 1)));
    server_.Start([](const Error& error) { ADD_FAILURE() << error.message(); });
  }
  unsigned short port() const { return port_; }

 private:
  http1::WireServer server_;
  unsigned short port_ = 0;
};

// The members every engine of the service starts its chain with.
void UseStandardMembers(Engine& engine, asio::thread_pool& trace_pool) {
  // The order counts: recovery wraps whatever is added after it, and the cross-origin member runs
  // ahead of a token check added later, so preflights need no token. An ASSERT that fails here
  // leaves this function only, not its caller.
  ASSERT_TRUE(engine.Use(AccessLogMiddleware(engine.client_address())));
  ASSERT_TRUE(engine.Use(RecoveryMiddleware(engine.debug(), trace_pool)));
  ASSERT_TRUE(engine.Use(CORSMiddleware()));
}

// Each line in `extra` must end with CRLF, since the blank line that closes the header block
// follows directly. An empty `extra` sends a request without a token.
std::string Get(std::string_view target, std::string_view extra = "X-Token: ok\r\n",
                std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: svc\r\n" +
         std::string(extra) + "\r\n";
}

class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    trace_pool_ = std::make_unique<asio::thread_pool>(2);
    engine_ = std::move(*Engine::Create({.mode = Mode::kTest, .trusted_proxies = {}}));
    // Members go in before the first Handle call, because Use is refused once a route exists.
    UseStandardMembers(*engine_, *trace_pool_);
    ASSERT_TRUE(engine_->Use(TokenCheck));
    engine_->Handle("GET", "/api/v1/storage/get", Echo, "get");
    engine_->Handle("POST", "/api/v1/storage/set", Echo, "set");
    engine_->Handle("POST", "/api/v1/storage/del", Echo, "del");
    engine_->Handle("GET", "/raise-before", RaiseBefore, "raise");
    engine_->Handle("GET", "/raise-after", RaiseAfter, "raise");
    serving_ = std::make_unique<Serving>(*engine_);
    port_ = serving_->port();
  }
  static void TearDownTestSuite() {
    // The server goes first, as its threads run the engine's chain, and the pool last, as the
    // recovery member was handed it.
    serving_.reset();
    engine_.reset();
    trace_pool_.reset();
  }

  // Shows what the engine parsed, with "-" for a missing key. The body is inserted without
  // escaping, so tests compare or search the text and do not parse it as JSON.
  static boost::asio::awaitable<void> Echo(RequestContext& c) {
    c.JSON(200, "{\"path\":\"" + c.Path() + "\",\"key\":\"" + c.Query("key").value_or("-") +
                    "\",\"body\":\"" + c.Body() + "\"}");
    co_return;
  }
  static boost::asio::awaitable<void> RaiseBefore(RequestContext&) {
    Raise("stored text is not whole blocks");
    // This co_return is what makes the function a coroutine, so that Raise runs when the chain
    // awaits the handler and not when the awaitable is created.
    co_return;
  }
  static boost::asio::awaitable<void> RaiseAfter(RequestContext& c) {
    // The answer is set before the failure, which lets the test check that recovery leaves it in
    // place.
    c.JSON(200, R"({"success":true,"value":"v"})");
    Raise("late");
    co_return;
  }
  static std::unique_ptr<asio::thread_pool> trace_pool_;
  static std::unique_ptr<Engine> engine_;
  static std::unique_ptr<Serving> serving_;
  static unsigned short port_;
};

std::unique_ptr<asio::thread_pool> EngineTest::trace_pool_;
std::unique_ptr<Engine> EngineTest::engine_;
std::unique_ptr<Serving> EngineTest::serving_;
unsigned short EngineTest::port_;

// Requests without a token show what runs where. A trailing slash still gets its redirect, so that
// is decided ahead of the token check, while an unmatched path gets the refusal, so the chain runs
// for it too. GET is redirected with 301 and POST with 307, which tells the client to repeat the
// method and body.
TEST_F(EngineTest, DispatchesExactlyAndAnswersTheRest) {
  // Some rows worked through: "%67" decodes to "g" before the route is looked up, and "%2B" in the
  // query to "+". The prefix "//evil.example/a b" loses one slash, the dot and the space and
  // becomes "/evilexample/ab". The prefix "/p/../../q/" becomes "/q", which works only if dot
  // segments are resolved before dots are dropped. With status 418 the body stays empty, so the
  // 404 text is added only while the status is still 404.
  const struct {
    const char* name;
    std::string request;
    int status;
    const char* body;  // nullptr: not checked
    // An empty string here means that the field is missing or empty; nullptr skips the check.
    const char* content_type;
    const char* location;
  } cases[] = {
      {"matched", Get("/api/v1/storage/get?key=a"), 200,
       R"({"path":"/api/v1/storage/get","key":"a","body":""})", "application/json; charset=utf-8",
       ""},
      {"escape in path matches", Get("/api/v1/storage/%67et?key=a%2Bb"), 200,
       R"({"path":"/api/v1/storage/get","key":"a+b","body":""})", nullptr, ""},
      {"GET trailing slash", Get("/api/v1/storage/get/?key=a", ""), 301,
       "<a href=\"/api/v1/storage/get?key=a\">Moved Permanently</a>.\n\n",
       "text/html; charset=utf-8", "/api/v1/storage/get?key=a"},
      {"POST trailing slash", Get("/api/v1/storage/set/", "", "POST"), 307, "", "",
       "/api/v1/storage/set"},
      {"prefix filtered", Get("/api/v1/storage/get/", "X-Forwarded-Prefix: //evil.example/a b\r\n"),
       301, nullptr, nullptr, "/evilexample/ab/api/v1/storage/get"},
      {"prefix dot segments", Get("/api/v1/storage/del/", "X-Forwarded-Prefix: /p/../../q/\r\n",
                                  "POST"),
       307, nullptr, nullptr, "/q/api/v1/storage/del"},
      {"no redirect to another method's route", Get("/api/v1/storage/set/"), 404,
       "404 page not found", "text/plain", ""},
      {"case matters", Get("/API/v1/storage/get"), 404, "404 page not found", "text/plain", ""},
      {"no path cleaning", Get("//api/v1/storage/get"), 404, "404 page not found", nullptr, ""},
      {"root", Get("/"), 404, "404 page not found", nullptr, ""},
      {"wrong method, refused", Get("/api/v1/storage/get", "", "POST"), 200, kRefusal, nullptr,
       ""},
      {"wrong method, passes", Get("/api/v1/storage/set"), 404, "404 page not found", nullptr, ""},
      {"member changes status", Get("/nothing", "X-Token: ok\r\nX-Set-Status: 418\r\n"), 418, "",
       nullptr, ""},
      {"preflight anywhere", Get("/anything", "Origin: http://app.example\r\n", "OPTIONS"), 204,
       "", nullptr, ""},
      {"OPTIONS without Origin", Get("/anything", "", "OPTIONS"), 200, kRefusal, nullptr, ""},
  };
  for (const auto& c : cases) {
    // A new connection for each row keeps one case from affecting the next.
    HttpClient client(port_);
    const WireAnswer r = client.Exchange(c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    if (c.content_type != nullptr) {
      EXPECT_EQ(r.Header("content-type"), c.content_type) << c.name;
    }
    EXPECT_EQ(r.Header("location"), c.location) << c.name;
    // Only the preflight row sends an Origin, and it is also the only one that expects 204. The
    // sum is 1 for it and 0 for the others, as an unsigned number.
    EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u + (c.status == 204)) << c.name;
  }
}

TEST_F(EngineTest, CrossOriginAnswersCarryTheirHeaders) {
  HttpClient client(port_);
  // No token is sent: the cross-origin member answers the preflight before the token check is
  // reached.
  const WireAnswer preflight =
      client.Exchange(Get("/api/v1/storage/set", "Origin: https://app.example\r\n", "OPTIONS"));
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.Header("access-control-allow-methods"),
            "GET,POST,PUT,PATCH,DELETE,HEAD,OPTIONS");
  EXPECT_EQ(preflight.Header("access-control-allow-headers"), "*,Authorization");
  EXPECT_EQ(preflight.Header("access-control-max-age"), "43200");
  // HTTP forbids Content-Length on a 204 answer, and counting the key proves that it is absent
  // rather than empty.
  EXPECT_EQ(preflight.headers.count("content-length"), 0u);

  // The refusal needs the header as much as the handler's answer does, or a browser would hide it
  // from the page's script.
  for (const char* token : {"ok", "bad"}) {
    const WireAnswer r = client.Exchange(Get(
        "/api/v1/storage/get?key=a", std::string("Origin: https://app.example\r\nX-Token: ") +
                                         token + "\r\n"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
    // The allowed origin is "*" whoever asks, so there is nothing for caches to keep apart by
    // Origin.
    EXPECT_EQ(r.headers.count("vary"), 0u);
  }
  const WireAnswer redirect =
      client.Exchange(Get("/api/v1/storage/get/", "Origin: https://app.example\r\n"));
  EXPECT_EQ(redirect.status, 301);
  // The redirect is made without passing the cross-origin member, so it has no such header even
  // though the request names an Origin.
  EXPECT_EQ(redirect.headers.count("access-control-allow-origin"), 0u);
}

TEST_F(EngineTest, HeadGetsHeadersWithoutBody) {
  HttpClient client(port_);
  const WireAnswer r = client.Exchange(Get("/nothing", "X-Token: ok\r\n", "HEAD"), true);
  EXPECT_EQ(r.status, 404);
  // "404 page not found" is 18 bytes long, the length that a GET would have delivered.
  EXPECT_EQ(r.Header("content-length"), "18");
  // The next answer on the connection starts right away: no body bytes were sent.
  EXPECT_EQ(client.Exchange(Get("/api/v1/storage/get?key=z")).status, 200);
}

TEST_F(EngineTest, FailuresInsideTheChainEndInFiveHundredUnlessAnswered) {
  // The server runs in this process, so capturing the descriptor also catches what its threads
  // write to standard error.
  testing::CaptureFd stderr_capture(STDERR_FILENO);
  HttpClient client(port_);
  const WireAnswer before = client.Exchange(Get("/raise-before"));
  EXPECT_EQ(before.status, 500);
  EXPECT_EQ(before.body, "");
  // The answer was complete before the handler failed, so the client gets it and not a 500.
  const WireAnswer after = client.Exchange(Get("/raise-after"));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, R"({"success":true,"value":"v"})");
  // The connection goes on serving.
  EXPECT_EQ(client.Exchange(Get("/api/v1/storage/get?key=a")).status, 200);
  EXPECT_NE(stderr_capture.Take().find("stored text is not whole blocks"), std::string::npos);
}

TEST_F(EngineTest, RequestsTheLayerRefusesBeforeTheChain) {
  // The value alone is 1 MiB, so the field name and the other lines push the header block over the
  // limit.
  const std::string big_header = "X-Big: " + std::string(1 << 20, 'a') + "\r\n";
  const std::string body_over = std::string(kMaxBody + 1, 'b');
  // The chunked row announces no length, so the bound has to be applied while reading: two chunks
  // of 0x800 make 2048 + 2048 = 4096 bytes, and the last chunk adds the one that is too many.
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"header over 1 MiB", Get("/api/v1/storage/get", big_header), 431},
      {"declared body over the bound",
       "POST /api/v1/storage/set HTTP/1.1\r\nHost: svc\r\nContent-Length: " +
           std::to_string(body_over.size()) + "\r\n\r\n" + body_over,
       413},
      {"chunked body over the bound",
       "POST /api/v1/storage/set HTTP/1.1\r\nHost: svc\r\nTransfer-Encoding: chunked\r\n\r\n"
       "800\r\n" + std::string(0x800, 'c') + "\r\n800\r\n" + std::string(0x800, 'c') +
           "\r\n1\r\nc\r\n0\r\n\r\n",
       413},
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"bad escape", Get("/%zz"), 400},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nX-Token: ok\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\nX-Token: ok\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: svc\r\nContent-Length: x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    HttpClient client(port_);
    const WireAnswer r = client.Exchange(c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    // After a refusal the server cannot tell where the next request would begin, so each of these
    // answers must announce the close and then carry it out.
    EXPECT_FALSE(r.keep_alive) << c.name;
    EXPECT_TRUE(client.ClosedByServer()) << c.name;
  }
  HttpClient client(port_);
  // The counterpart to the 413 rows: a body of exactly the bound still reaches the handler.
  const std::string at_bound(kMaxBody, 'b');
  EXPECT_EQ(client
                .Exchange("POST /api/v1/storage/set HTTP/1.1\r\nHost: svc\r\nX-Token: ok\r\n"
                          "Content-Length: " + std::to_string(kMaxBody) + "\r\n\r\n" + at_bound)
                .status,
            200);
}

TEST_F(EngineTest, ContinueIsSentBeforeTheBodyIsRead) {
  HttpClient client(port_);
  // Only the header goes out at first. A server that waited for the 7 body bytes before answering
  // would leave both sides blocked.
  client.Send(
      "POST /api/v1/storage/set HTTP/1.1\r\nHost: svc\r\nX-Token: ok\r\n"
      "Expect: 100-continue\r\nContent-Length: 7\r\n\r\n");
  // The interim answer is exactly 25 bytes. Reading that many straight from the socket, past the
  // parser and its buffer, leaves the final answer untouched for Read.
  std::string interim(25, '\0');
  asio::read(client.socket(), asio::buffer(interim));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("{\"a\":1}");
  const WireAnswer r = client.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("body":"{"a":1}")"), std::string::npos) << r.body;
}

TEST_F(EngineTest, KeepAliveFollowsTheProtocolVersion) {
  {
    HttpClient client(port_);
    // Two requests in one segment are answered in order on the same connection.
    client.Send(Get("/api/v1/storage/get?key=1") + Get("/api/v1/storage/get?key=2"));
    EXPECT_NE(client.Read().body.find(R"("key":"1")"), std::string::npos);
    // This answer may already sit in the client's buffer from the first Read.
    const WireAnswer second = client.Read();
    EXPECT_NE(second.body.find(R"("key":"2")"), std::string::npos);
    EXPECT_TRUE(second.keep_alive);
    const WireAnswer closing = client.Exchange(Get("/api/v1/storage/get", "X-Token: ok\r\n"
                                                                        "Connection: close\r\n"));
    EXPECT_EQ(closing.Header("connection"), "close");
    EXPECT_TRUE(client.ClosedByServer());
  }
  {
    HttpClient client(port_);
    // HTTP/1.0 closes by default, so the connection persists only because the request asks for it,
    // and the answer has to confirm it. The next request leaves the field out and ends the
    // connection. Neither sends Host, which only HTTP/1.1 requires.
    const WireAnswer r = client.Exchange("GET /api/v1/storage/get HTTP/1.0\r\nX-Token: ok\r\n"
                                       "Connection: keep-alive\r\n\r\n");
    EXPECT_EQ(r.Header("connection"), "keep-alive");
    const WireAnswer last =
        client.Exchange("GET /api/v1/storage/get HTTP/1.0\r\nX-Token: ok\r\n\r\n");
    EXPECT_EQ(last.status, 200);
    EXPECT_TRUE(client.ClosedByServer());
  }
}

// The suite's server has two I/O threads, so 2000 open connections would starve it if an idle one
// held a thread. Both ends live in this process, which therefore needs at least 4000 descriptors.
TEST_F(EngineTest, ManyIdleConnectionsDoNotStopNewRequests) {
  constexpr int kIdle = 2000;
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<HttpClient>(port_));
    // Every tenth has been served once and now idles in keep-alive; the rest never sent a byte.
    if (i % 10 == 0) {
      ASSERT_EQ(idle.back()->Exchange(Get("/api/v1/storage/get")).status, 200);
    }
  }
  HttpClient fresh(port_);
  EXPECT_EQ(fresh.Exchange(Get("/api/v1/storage/get?key=new")).status, 200);
  // The front connection has index 0, so it is one of the 200 already served, and this is its
  // second request.
  EXPECT_EQ(idle.front()->Exchange(Get("/api/v1/storage/get")).status, 200);
}

TEST(EngineRunTest, ReportsAListenerThatCannotBeOpened) {
  auto engine = std::move(*Engine::Create({.mode = Mode::kRelease, .trusted_proxies = {}}));
  asio::io_context loop;
  // Port 0 lets the system pick a free port, and the acceptor keeps listening on it while the
  // server tries to bind the same one.
  tcp::acceptor taken(loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  const struct {
    std::string listen;
    std::string error;
  } cases[] = {
      {address, "listen tcp " + address + ": bind: address already in use"},
      {"localhost", "listen tcp: address localhost: missing port in address"},
  };
  for (const auto& c : cases) {
    http1::WireServer server({.io_threads = 1});
    const Result<std::string> bound = server.AddListener(c.listen, *engine);
    ASSERT_FALSE(bound) << c.listen;
    EXPECT_EQ(bound.error().message(), c.error);
  }
}

TEST(EngineRunTest, ListensOnNamesAndIpv6Addresses) {
  // An empty host appears twice because it has to be reachable over both IPv4 and IPv6; the rows
  // for "::1" need a host with IPv6 loopback.
  const struct {
    const char* listen;
    const char* connect;
  } cases[] = {{"localhost:0", "127.0.0.1"}, {"[::1]:0", "::1"}, {":0", "127.0.0.1"}, {":0", "::1"}};
  for (const auto& [listen, connect] : cases) {
    auto engine = std::move(*Engine::Create({.mode = Mode::kRelease, .trusted_proxies = {}}));
    ASSERT_TRUE(engine->Use(CORSMiddleware()));
    Serving serving(*engine, listen, {.io_threads = 1});
    // HttpClient throws when it cannot connect. Catching that here names the failing pair and lets
    // the remaining rows run. No routes are needed, as the cross-origin member answers the
    // preflight by itself.
    try {
      HttpClient client(serving.port(), connect);
      EXPECT_EQ(client.Exchange(Get("/x", "Origin: http://o.example\r\n", "OPTIONS")).status, 204)
          << listen;
    } catch (const std::exception& e) {
      ADD_FAILURE() << listen << " via " << connect << ": " << e.what();
    }
  }
}

// Runs in a child process whose descriptor limit is tiny, so that accepting fails with EMFILE while
// the parent holds connections open.
TEST(EngineRunTest, ListenerSurvivesRunningOutOfDescriptors) {
  // Carries the port from the child, which alone knows what the system picked, to the parent.
  int port_pipe[2];
  ASSERT_EQ(::pipe(port_pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(port_pipe[0]);
    // The limit is set before the server opens anything and applies to the child only; the parent
    // keeps its own limit for the 100 clients.
    const rlimit limit{.rlim_cur = 64, .rlim_max = 64};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    auto engine = std::move(*Engine::Create({.mode = Mode::kRelease, .trusted_proxies = {}}));
    // _exit skips the exit handlers and buffered output that the child copied from the test
    // process. The parent then reads end of file from the pipe and fails its ASSERT.
    if (!engine->Use(CORSMiddleware())) ::_exit(3);
    Serving serving(*engine, "127.0.0.1:0", {.io_threads = 1});
    const unsigned short p = serving.port();
    [[maybe_unused]] ssize_t n = ::write(port_pipe[1], &p, sizeof p);
    // The child must never return from here, or it would go on running the parent's remaining
    // tests.
    for (;;) ::pause();
  }
  ::close(port_pipe[1]);
  unsigned short port = 0;
  // This works as a start signal too: it blocks until the child listens and has written its port.
  ASSERT_EQ(::read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(port_pipe[0]);
  {
    // 100 connections exceed the child's 64 descriptors. The connects succeed all the same,
    // because the kernel completes them before the server accepts. Leaving the block closes them
    // all, which lets the child free its descriptors.
    std::vector<std::unique_ptr<HttpClient>> hogs;
    for (int i = 0; i < 100; ++i) hogs.push_back(std::make_unique<HttpClient>(port));
    // The last ones wait in the backlog: the child has no descriptor left to accept them with.
    hogs.back()->Send(Get("/", "Origin: http://o.example\r\n", "OPTIONS"));
  }
  // Served only if the accept loop took up its work again after the failures.
  HttpClient client(port);
  EXPECT_EQ(client.Exchange(Get("/", "Origin: http://o.example\r\n", "OPTIONS")).status, 204);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that had already exited would show its exit code here, since SIGKILL no longer affects
  // a finished process.
  EXPECT_TRUE(WIFSIGNALED(status)) << "the listener ended by itself";
}

TEST(EngineDebugTest, PrintsDebugLinesOnlyInDebugMode) {
  for (const Mode mode : {Mode::kDebug, Mode::kRelease, Mode::kTest}) {
    // Capturing starts before Create, as the first warnings are printed there.
    testing::CaptureFd out(STDOUT_FILENO);
    asio::thread_pool trace_pool(1);
    auto engine = std::move(*Engine::Create({.mode = mode, .trusted_proxies = {}}));
    UseStandardMembers(*engine, trace_pool);
    // The count in the expected line is the three standard members plus this handler, 3 + 1 = 4.
    // No request is sent, so any handler will do.
    engine->Handle("GET", "/api/v1/storage/get", CORSMiddleware(), "kvstore::server::get");
    const std::string printed = out.Take();
    if (mode != Mode::kDebug) {
      EXPECT_EQ(printed, "");
      continue;
    }
    EXPECT_TRUE(printed.starts_with(
        "[kvstore-debug] [WARNING] Creating an Engine instance with the Logger and Recovery "
        "middleware already attached.\n\n[kvstore-debug] [WARNING] Running in \"debug\" mode."))
        << printed;
    EXPECT_TRUE(printed.ends_with(
        "[kvstore-debug] GET    /api/v1/storage/get       --> kvstore::server::get (4 handlers)\n"))
        << printed;
  }
}

// A member added after a route would be missing from that route's chain: refused.
TEST(EngineChainTest, MembersAfterTheFirstRouteAreRefused) {
  auto engine = std::move(*Engine::Create({.mode = Mode::kRelease, .trusted_proxies = {}}));
  ASSERT_TRUE(engine->Use(CORSMiddleware()));
  engine->Handle("GET", "/a", CORSMiddleware(), "a");
  // The refusal comes back as a value, so the caller has to check what Use returns.
  const Status late = engine->Use(CORSMiddleware());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "http engine: a chain member was added after the first route");
}

TEST(ModeTest, AcceptsOnlyTheThreeModes) {
  EXPECT_EQ(ParseMode(""), Mode::kDebug);
  EXPECT_EQ(ParseMode("debug"), Mode::kDebug);
  EXPECT_EQ(ParseMode("release"), Mode::kRelease);
  EXPECT_EQ(ParseMode("test"), Mode::kTest);
  // Names are compared with their case, so "Release" is refused although "release" is valid, and
  // the message repeats the name as given.
  const Result<Mode> bad = ParseMode("Release");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "http mode unknown: Release (available modes: debug release test)");
}

}  // namespace
}  // namespace kvstore::http
