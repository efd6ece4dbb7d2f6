#include "http1/wire_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kvstore::http1 {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

class LineClient {
 public:
  explicit LineClient(unsigned short port) : socket_(loop_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void Send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Reads the interim "100 Continue" answer: a barrier showing that the server has the request's
  // header, so the connection counts as busy.
  bool ReadContinue() {
    std::string head;
    boost::system::error_code ec;
    asio::read_until(socket_, asio::dynamic_buffer(head), "\r\n\r\n", ec);
    return !ec && head.starts_with("HTTP/1.1 100 ");
  }
  // The answer, or nullopt when the server closed the connection without one.
  std::optional<bhttp::response<bhttp::string_body>> Read() {
    bhttp::response<bhttp::string_body> response;
    boost::system::error_code ec;
    bhttp::read(socket_, buffer_, response, ec);
    if (ec) return std::nullopt;
    return response;
  }

 private:
  asio::io_context loop_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

std::string Request(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: svc\r\n\r\n";
}

bool Refused(unsigned short port) {
  asio::io_context loop;
  tcp::socket socket(loop);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return static_cast<bool>(ec);
}

// Answers "/slow" after a job that waits until the test opens the gate, run on a pool of one
// thread, so that a second one waits in the queue; anything else at once.
class GatedHandler final : public RequestHandler {
 public:
  asio::awaitable<bool> Serve(const RequestHead& head, const std::string&,
                              Response& response) const override {
    if (head.target != "/slow") {
      response.body = "1";
      co_return true;
    }
    ++pending_;
    const int answer = co_await asio::co_spawn(
        pool_,
        [this]() -> asio::awaitable<int> {
          if (!started_.try_wait()) started_.count_down();
          gate_.wait();
          co_return 42;
        },
        asio::use_awaitable);
    --pending_;
    response.body = std::to_string(answer);
    co_return true;
  }
  void Refused(int) const override {}

  // Jobs asked for and not yet returned to their request.
  std::size_t Pending() const { return pending_.load(); }
  void WaitUntilStarted() const { started_.wait(); }
  void OpenGate() { gate_.count_down(); }
  void Join() { pool_.join(); }

 private:
  mutable asio::thread_pool pool_{1};
  mutable std::atomic<std::size_t> pending_{0};
  mutable std::latch started_{1};
  mutable std::latch gate_{1};
};

class StopTest : public ::testing::Test {
 protected:
  StopTest() {
    server_ = std::make_unique<WireServer>(WireServerOptions{.io_threads = 2});
    const Result<std::string> bound = server_->AddListener("127.0.0.1:0", handler_);
    EXPECT_TRUE(bound);
    port_ = static_cast<unsigned short>(std::stoi(bound->substr(bound->rfind(':') + 1)));
    server_->Start([](const Error& error) { ADD_FAILURE() << error.message(); });
  }

  // The order the service's owner keeps: connections and loops first, then the jobs' pool.
  void Finish() {
    server_->Join();
    handler_.Join();
    server_.reset();
  }

  std::future<StopReport> StopAsync(std::chrono::seconds timeout) {
    return std::async(std::launch::async, [this, timeout] {
      return server_->Stop(timeout,
                           {.count = [this] { return handler_.Pending(); }, .interrupt = {}});
    });
  }

  GatedHandler handler_;
  std::unique_ptr<WireServer> server_;
  unsigned short port_ = 0;
};

TEST_F(StopTest, RequestsInFlightAndQueuedJobsFinishIdleConnectionsClose) {
  LineClient idle(port_);
  idle.Send(Request("/fast"));
  ASSERT_TRUE(idle.Read());
  LineClient running(port_);
  running.Send(Request("/slow"));
  handler_.WaitUntilStarted();
  LineClient queued(port_);
  queued.Send(Request("/slow"));
  while (handler_.Pending() < 2) std::this_thread::yield();

  std::future<StopReport> stopped = StopAsync(std::chrono::seconds(3600));
  // The idle connection is closed: the stop has begun, and no new connection is taken.
  EXPECT_FALSE(idle.Read());
  EXPECT_TRUE(Refused(port_));
  handler_.OpenGate();
  for (LineClient* client : {&running, &queued}) {
    const auto answer = client->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), "42");
    EXPECT_FALSE(answer->keep_alive());
  }
  const StopReport report = stopped.get();
  EXPECT_EQ(report.cut_off, 0u);
  EXPECT_FALSE(report.work_left);
  Finish();
}

TEST_F(StopTest, CutOffClosesBusyConnectionsAndReportsWorkLeft) {
  LineClient running(port_);
  running.Send(Request("/slow"));
  handler_.WaitUntilStarted();
  // Busy on its socket: the header is in, the body never comes.
  LineClient reading(port_);
  reading.Send(
      "POST /fast HTTP/1.1\r\nHost: svc\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  ASSERT_TRUE(reading.ReadContinue());
  reading.Send("abc");
  LineClient idle(port_);
  idle.Send(Request("/fast"));
  ASSERT_TRUE(idle.Read());

  std::future<StopReport> stopped = StopAsync(std::chrono::seconds(3600));
  EXPECT_FALSE(idle.Read());
  server_->CutOffNow();
  EXPECT_FALSE(reading.Read());
  EXPECT_FALSE(running.Read());
  const StopReport report = stopped.get();
  EXPECT_EQ(report.cut_off, 2u);
  EXPECT_TRUE(report.work_left);
  // The job that was cut off ends later; its completion still finds its event loop.
  handler_.OpenGate();
  Finish();
}

}  // namespace
}  // namespace kvstore::http1
