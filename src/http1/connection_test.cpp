#include "http1/serve_connection.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http1/capture_fd.h"
#include "http1/connection_loop.h"
#include "http1/test_certificate.h"
#include "http1/tls_context.h"
#include "http1/tls_stream_ops.h"
#include "http1/tls_test_exchange.h"
#include "text/ascii.h"

namespace kvstore::http1 {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using TestStream = beast::test::stream;

constexpr char kPeer[] = "192.0.2.9";
const ConnectionOptions kDefaults;

// Answers what it was asked: method, target, body and the size of the X-Big field. Refuses the
// target "/refused" as malformed.
class EchoHandler final : public RequestHandler {
 public:
  asio::awaitable<bool> Serve(const RequestHead& head, const std::string& body,
                              Response& response) const override {
    if (head.target == "/refused") co_return false;
    std::size_t big = 0;
    for (const RequestHead::Field& field : head.fields) {
      if (text::EqualFold(field.name, "X-Big")) {
        big = field.value.size();
        break;
      }
    }
    response.body = std::string(head.method) + " " + std::string(head.target) + " body=" + body +
                    " x-big=" + std::to_string(big);
    co_return true;
  }
  void Refused(int status) const override { refused.push_back(status); }

  // The statuses of the requests the connections answered themselves, in order.
  mutable std::vector<int> refused;
};

ConnectionRegistry& Registry() {
  static ConnectionRegistry registry;
  return registry;
}

const EchoHandler& Echo() {
  static const EchoHandler handler;
  return handler;
}

struct Answer {
  int status = 0;
  std::string body;
  bool keep_alive = false;
};

// The answers in what the server sent, in order; a malformed rest ends the list with status -1.
std::vector<Answer> Answers(std::string_view bytes) {
  std::vector<Answer> answers;
  while (!bytes.empty()) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(1 << 22);
    parser.eager(true);
    beast::error_code ec;
    const std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec || !parser.is_done()) {
      answers.push_back({-1, std::string(bytes), false});
      break;
    }
    answers.push_back({static_cast<int>(parser.get().result_int()), parser.get().body(),
                       parser.get().keep_alive()});
    bytes.remove_prefix(used);
  }
  return answers;
}

// Feeds `request` to a connection whose peer then closes, and returns what the connection sent.
std::string Exchange(std::string_view request, ConnectionOptions options = {}) {
  asio::io_context loop;
  TestStream client(loop.get_executor());
  TestStream server(loop.get_executor());
  client.connect(server);
  server.append(request);
  server.close_remote();
  asio::co_spawn(loop, ServeStream(std::move(server), kPeer, Echo(), options, Registry()),
                 asio::detached);
  loop.run();
  return std::string(client.str());
}

// `bytes` with every Date value replaced by "-": two runs a second apart send different dates,
// and a run cut short may end inside one.
std::string WithoutDates(std::string bytes) {
  static constexpr std::string_view kDate = "\r\nDate: ";
  for (std::size_t at = bytes.find(kDate); at != std::string::npos;
       at = bytes.find(kDate, at + kDate.size())) {
    const std::size_t value = at + kDate.size();
    bytes.replace(value, bytes.find('\r', value) - value, "-");
  }
  return bytes;
}

std::vector<int> Statuses(std::string_view request) {
  std::vector<int> statuses;
  for (const Answer& a : Answers(Exchange(request))) statuses.push_back(a.status);
  return statuses;
}

std::string Post(std::string_view fields, std::string_view body, std::string_view version = "1.1") {
  return "POST /echo HTTP/" + std::string(version) + "\r\nHost: svc\r\n" + std::string(fields) +
         "\r\n" + std::string(body);
}

// A body that is itself a request: answered as a second request, it would be smuggled.
constexpr char kSmuggled[] = "GET /echo HTTP/1.1\r\nHost: svc\r\n\r\n";

TEST(ConnectionTest, FramingThatReadersCouldDisagreeOnIsRefusedAndClosed) {
  const std::string chunked_smuggle = std::string("0\r\n\r\n") + kSmuggled;
  const std::string length = "Content-Length: " + std::to_string(std::strlen(kSmuggled)) + "\r\n";
  const struct {
    const char* name;
    std::string request;
    std::vector<int> statuses;
  } cases[] = {
      {"last coding not chunked", Post("Transfer-Encoding: chunked, gzip\r\n", kSmuggled), {400}},
      {"gzip alone", Post("Transfer-Encoding: gzip\r\n", kSmuggled), {400}},
      {"identity", Post("Transfer-Encoding: identity\r\n", kSmuggled), {400}},
      {"xchunked", Post("Transfer-Encoding: xchunked\r\n", kSmuggled), {400}},
      {"empty coding list", Post("Transfer-Encoding: ,\r\n", kSmuggled), {400}},
      {"chunked then gzip fields",
       Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", chunked_smuggle),
       {400}},
      {"HTTP/1.0 chunked", Post("Transfer-Encoding: chunked\r\n", chunked_smuggle, "1.0"), {400}},
      {"chunked and Content-Length",
       Post("Transfer-Encoding: chunked\r\n" + length, chunked_smuggle),
       {400}},
      {"Content-Length and chunked",
       Post(length + "Transfer-Encoding: chunked\r\n", chunked_smuggle),
       {400}},
      {"gzip and Content-Length", Post("Transfer-Encoding: gzip\r\n" + length, kSmuggled), {400}},
      {"two Host fields", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {400}},
      // Served as the framing says: the body is the chunk's bytes, the rest the next request.
      {"chunked last of two fields",
       Post("Transfer-Encoding: gzip\r\nTransfer-Encoding: Chunked\r\n", chunked_smuggle),
       {200, 200}},
      {"chunked with a trailing empty element",
       Post("Transfer-Encoding: chunked ,\r\n", chunked_smuggle),
       {200, 200}},
      {"Content-Length frames the body", Post(length, kSmuggled), {200}},
      {"HTTP/1.0 Content-Length", Post(length, kSmuggled, "1.0"), {200}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Statuses(c.request), c.statuses) << c.name;
  }
  const std::vector<Answer> chunked =
      Answers(Exchange(Post("Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")));
  ASSERT_EQ(chunked.size(), 1u);
  EXPECT_EQ(chunked[0].body, "POST /echo body=abcde x-big=0");
  const std::vector<Answer> refused = Answers(Exchange(Post("Transfer-Encoding: gzip\r\n", "")));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].body, "400 Bad Request");
  EXPECT_FALSE(refused[0].keep_alive);
  // A HEAD request refused at its head gets the answer's header alone.
  const std::string head = Exchange("HEAD /echo HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 400 Bad Request\r\n")) << head;
  EXPECT_NE(head.find("Content-Length: 15\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
}

// A request its handler refuses is answered 400 and ends the connection: what follows is not
// served.
TEST(ConnectionTest, ARequestTheHandlerRefusesIsAnswered400AndCloses) {
  Echo().refused.clear();
  const std::vector<Answer> answers =
      Answers(Exchange("GET /refused HTTP/1.1\r\nHost: svc\r\n\r\n" + std::string(kSmuggled)));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 400);
  EXPECT_EQ(answers[0].body, "400 Bad Request");
  EXPECT_FALSE(answers[0].keep_alive);
  // The handler hears of every answer the connection gives itself, and of nothing else.
  Exchange(Post("Content-Length: 2000000\r\n", ""), {.max_body_bytes = 10});
  Exchange("GET /echo HTTP/1.1\r\nHost: svc\r\nX-Big: " + std::string(1 << 20, 'v') + "\r\n\r\n");
  Exchange("GET /echo HTTP/1.1\r\nHost: svc\r\n\r\n");
  EXPECT_EQ(Echo().refused, (std::vector<int>{400, 413, 431}));
}

TEST(ConnectionTest, FieldsAsLargeAsTheHeaderLimitAreServed) {
  const auto get = [](std::string_view name, std::size_t size) {
    return "GET /echo HTTP/1.1\r\nHost: svc\r\n" + std::string(name) + ": " +
           std::string(size, 'v') + "\r\n\r\n";
  };
  const struct {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"value of 65,533 bytes", get("X-Big", 65533), 200, "GET /echo body= x-big=65533"},
      {"value of 65,534 bytes", get("X-Big", 65534), 200, "GET /echo body= x-big=65534"},
      {"value of 1,000,000 bytes", get("X-Big", 1000000), 200, "GET /echo body= x-big=1000000"},
      {"name of 65,534 bytes", get(std::string(65534, 'n'), 3), 200, "GET /echo body= x-big=0"},
      {"head over 1 MiB", get("X-Big", 1 << 20), 431, "431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    const std::vector<Answer> answers = Answers(Exchange(c.request));
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0].status, c.status) << c.name;
    EXPECT_EQ(answers[0].body, c.body) << c.name;
  }
}

// Between requests a connection gives its request state back to the thread, and the next request
// on the thread (of any connection) takes it: a request that arrives in pieces around the size of
// the first read, bytes of a next request read with it, and another connection's request served
// in between must each see their own bytes only.
TEST(ConnectionTest, RequestsInPiecesAndConnectionsSharingAThreadStayApart) {
  asio::io_context loop;
  TestStream a_client(loop.get_executor());
  TestStream a_server(loop.get_executor());
  TestStream b_client(loop.get_executor());
  TestStream b_server(loop.get_executor());
  a_client.connect(a_server);
  b_client.connect(b_server);
  asio::co_spawn(loop, ServeStream(std::move(a_server), kPeer, Echo(), kDefaults, Registry()),
                 asio::detached);
  asio::co_spawn(loop, ServeStream(std::move(b_server), kPeer, Echo(), kDefaults, Registry()),
                 asio::detached);
  const std::string large =
      Post("X-Big: " + std::string(1500, 'v') + "\r\nContent-Length: 4\r\n", "abcd");
  const std::string small = "GET /echo HTTP/1.1\r\nHost: svc\r\n\r\n";
  const auto send = [&loop](TestStream& client, std::string_view bytes) {
    client.write_some(asio::buffer(bytes));
    loop.poll();
  };
  send(a_client, std::string_view(large).substr(0, 1100));
  send(b_client, Post("Content-Length: 2\r\n", "xy"));
  send(a_client, large.substr(1100) + small.substr(0, 10));
  send(b_client, small);
  send(a_client, std::string_view(small).substr(10));
  a_client.close();
  b_client.close();
  loop.run();

  const std::vector<Answer> a = Answers(a_client.str());
  ASSERT_EQ(a.size(), 2u) << a_client.str();
  EXPECT_EQ(a[0].body, "POST /echo body=abcd x-big=1500");
  EXPECT_EQ(a[1].body, "GET /echo body= x-big=0");
  const std::vector<Answer> b = Answers(b_client.str());
  ASSERT_EQ(b.size(), 2u) << b_client.str();
  EXPECT_EQ(b[0].body, "POST /echo body=xy x-big=0");
  EXPECT_EQ(b[1].body, "GET /echo body= x-big=0");
}

// The drain deadline fires while the peer's close is already on its way: both completions are
// queued together, the read's first. Before the race lived in the connection's frame, the
// deadline's handler then ran against the freed connection (the sanitizer build reports it).
TEST(ConnectionTest, DeadlineFiringAsThePeerClosesTouchesNothingFreed) {
  asio::io_context loop;
  TestStream client(loop.get_executor());
  TestStream server(loop.get_executor());
  client.connect(server);
  server.append("GARBAGE\r\n\r\n");
  const ConnectionOptions options{.drain_timeout = std::chrono::milliseconds(1)};
  asio::co_spawn(loop, ServeStream(std::move(server), kPeer, Echo(), options, Registry()),
                 asio::detached);
  loop.poll();  // answered 400; the drain's read waits for the peer
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  client.close();
  loop.run();
  const std::vector<Answer> answers = Answers(client.str());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 400);
}

// A peer that neither sends nor closes after its refused request: the deadline ends the drain
// (the loop running dry is the proof) and the peer sees the answer, then the close.
TEST(ConnectionTest, DeadlineEndsTheDrainOfAPeerThatStaysSilent) {
  using tcp = asio::ip::tcp;
  asio::io_context loop;
  tcp::acceptor acceptor(loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(loop);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  asio::write(client, asio::buffer(std::string_view("GARBAGE\r\n\r\n")));
  const ConnectionOptions options{.drain_timeout = std::chrono::milliseconds(1)};
  asio::co_spawn(loop, ServeStream(std::move(server), kPeer, Echo(), options, Registry()),
                 asio::detached);
  loop.run();
  std::string received;
  beast::error_code ec;
  asio::read(client, asio::dynamic_buffer(received), ec);
  EXPECT_EQ(ec, asio::error::eof);
  const std::vector<Answer> answers = Answers(received);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 400);
}

// Every read and write failing in turn: each run ends (the loop runs dry), sends at most what a
// run without failures sends, and leaves nothing behind for the sanitizer build to report.
TEST(ConnectionTest, EachFailingOperationEndsTheConnectionCleanly) {
  const std::string requests = "GET /echo HTTP/1.1\r\nHost: svc\r\n\r\n" +
                               Post("Content-Length: 2\r\n", "ab") + "GARBAGE\r\n\r\n";
  const std::string full = Exchange(requests);
  ASSERT_EQ(Answers(full).size(), 3u);
  const std::string full_undated = WithoutDates(full);
  for (std::size_t n = 0; n < 20; ++n) {
    asio::io_context loop;
    beast::test::fail_count fails(n);
    TestStream client(loop.get_executor());
    TestStream server(loop, fails);
    client.connect(server);
    server.append(requests);
    server.close_remote();
    asio::co_spawn(loop, ServeStream(std::move(server), kPeer, Echo(), kDefaults, Registry()),
                   asio::detached);
    loop.run();
    const std::string sent = WithoutDates(std::string(client.str()));
    EXPECT_EQ(full_undated.compare(0, sent.size(), sent), 0) << "failing operation " << n;
  }
}

// Over TLS the connection answers what it answers in plain text, and every operation failing in
// turn, the handshake's among them, ends it as cleanly.
TEST(ConnectionTest, OverTlsTheAnswersAreTheSameAndEachFailingOperationEndsCleanly) {
  const std::string requests = "GET /echo HTTP/1.1\r\nHost: svc\r\n\r\n" +
                               Post("Content-Length: 2\r\n", "ab") + "GARBAGE\r\n\r\n";
  const std::string plain = WithoutDates(Exchange(requests));
  const std::string tls =
      WithoutDates(testing::ExchangeOverTls(requests, kPeer, Echo(), {}, Registry()));
  ASSERT_EQ(Answers(tls).size(), 3u) << tls;
  EXPECT_EQ(tls, plain);
  for (std::size_t n = 0; n < 40; ++n) {
    beast::test::fail_count fails(n);
    const std::string sent =
        WithoutDates(testing::ExchangeOverTls(requests, kPeer, Echo(), {}, Registry(), &fails));
    EXPECT_EQ(plain.compare(0, sent.size(), sent), 0) << "failing operation " << n;
  }
}

// A client that connects and never sends its ClientHello: the time-out closes the connection (the
// loop running dry is the proof) and the client reads the end of the stream.
TEST(ConnectionTest, AHandshakeThatNeverCompletesIsClosedAtItsTimeOut) {
  const testing::TestCertificate made = testing::MakeTestCertificate();
  const auto tls = TlsContext::FromPem(made.certificate, made.key, {});
  ASSERT_TRUE(tls.has_value()) << tls.error().message();
  asio::io_context loop;
  TestStream client(loop.get_executor());
  TestStream server(loop.get_executor());
  client.connect(server);
  const ConnectionOptions options{.handshake_timeout = std::chrono::milliseconds(1)};
  asio::co_spawn(loop,
                 ServeStream(asio::ssl::stream<TestStream>(std::move(server), (*tls)->native()),
                             kPeer, Echo(), options, Registry()),
                 asio::detached);
  loop.run();
  beast::error_code ec;
  char byte;
  client.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// A stream whose writes throw, standing in for any failure outside the chain.
class ThrowingStream : public TestStream {
 public:
  using TestStream::TestStream;
  template <class Buffers>
  std::size_t write_some(const Buffers&, beast::error_code&) {
    throw std::runtime_error("injected failure");
  }
};

TEST(ConnectionTest, AFailureOutsideTheChainIsLoggedWithThePeerAndCloses) {
  asio::io_context loop;
  TestStream client(loop.get_executor());
  ThrowingStream server(loop.get_executor());
  client.connect(server);
  server.append("GET /echo HTTP/1.1\r\nHost: svc\r\n\r\n");
  testing::CaptureFd err(2);
  asio::co_spawn(loop, ServeStream(std::move(server), kPeer, Echo(), kDefaults, Registry()),
                 asio::detached);
  loop.run();
  const std::string log = err.Take();
  EXPECT_NE(log.find("connection closed after an unexpected failure"), std::string::npos) << log;
  EXPECT_NE(log.find(kPeer), std::string::npos) << log;
  EXPECT_NE(log.find("injected failure"), std::string::npos) << log;
  // The connection is closed: the client reads its end.
  beast::error_code ec;
  char byte;
  client.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace kvstore::http1
