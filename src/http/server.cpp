/*
 * Accepts TCP connections on one listener and deals them in turn to a set of event loops, each run
 * by one thread. Run resolves the address, opens the listener, starts the accept coroutine on the
 * first loop and runs that loop on the calling thread, with further threads for the rest. Once the
 * loops run, the listener is touched on the first loop only and needs no lock; Stop keeps to this
 * by posting its work there. A lasting accept failure is left in the shared state, from which Run
 * returns it.
 */
#include "http/server.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/blocking.h"
#include "http/connection.h"
#include "http/listen_address.h"

namespace kvstore::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The cores this process may run on (taskset, cgroup cpusets), not the machine's: more event
// loops than cores only adds switching between them.
unsigned UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
  // Reached when the affinity mask cannot be read. hardware_concurrency may return 0 for
  // "unknown"; the floor of 1 keeps at least one loop, which Run and Stop need for loops.front().
  return std::max(1u, std::thread::hardware_concurrency());
}

constexpr std::size_t kDefaultMaxBody = 1 << 20;
constexpr auto kFirstBackoff = std::chrono::milliseconds(5);
constexpr auto kLastBackoff = std::chrono::seconds(1);

// Idle keep-alive connections each hold a descriptor; the soft limit is often far below the hard.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Shortages that pass: the listener waits and tries again instead of giving up.
bool TemporaryAcceptError(const boost::system::error_code& ec) {
  // The cases below are errno numbers, which mean something else in another category, so an error
  // from elsewhere counts as lasting.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ECONNABORTED: case ENOBUFS: case ENOMEM:
    case EINTR: case EAGAIN: case EPROTO: case ECONNRESET:
      return true;
    default:
      return false;
  }
}

std::string SystemText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

struct Server::State {
  const Engine& engine;
  RunOptions options;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  // Declared after the loops and so destroyed before them, as an acceptor must not outlive its
  // io_context.
  std::unique_ptr<tcp::acceptor> acceptor;
  std::size_t next_loop = 0;
  Status result;
};

Server::Server(const Engine& engine, const RunOptions& options)
    : state_(new State{engine, options, {}, nullptr, 0, {}}) {
  unsigned threads = options.io_threads;
  if (threads == 0) threads = UsableCores();
  for (unsigned i = 0; i < threads; ++i) state_->loops.push_back(std::make_unique<asio::io_context>(1));
  if (state_->options.max_body_bytes == 0) state_->options.max_body_bytes = kDefaultMaxBody;
  if (options.blocking_threads != 0) SetBlockingThreads(options.blocking_threads);
}

Server::~Server() = default;

namespace {

Result<tcp::endpoint> Resolve(asio::io_context& loop, const std::string& listen) {
  Result<HostPort> address = SplitHostPort(listen);
  if (!address) return Fail("listen tcp: " + address.error().message());
  // With port 0 the kernel picks a free port at bind; Run passes the port really bound to
  // on_listening.
  const std::string port = address->port.empty() ? "0" : address->port;
  boost::system::error_code ec;
  if (address->host.empty()) {
    tcp::resolver resolver(loop);
    auto results = resolver.resolve("", port, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return Fail("listen tcp " + listen + ": lookup port " + port + ": " + SystemText(ec));
    }
    return tcp::endpoint(tcp::v6(), results.begin()->endpoint().port());
  }
  tcp::resolver resolver(loop);
  auto results = resolver.resolve(address->host, port, ec);
  if (ec || results.empty()) {
    return Fail("listen tcp " + listen + ": lookup " + address->host + ": " + SystemText(ec));
  }
  // Prefer an IPv4 address of a name, as most names are served over IPv4.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return results.begin()->endpoint();
}

Status Open(tcp::acceptor& acceptor, tcp::endpoint endpoint, const std::string& listen) {
  boost::system::error_code ec;
  const bool any_v6 = endpoint.address().is_v6() && endpoint.address().is_unspecified();
  acceptor.open(endpoint.protocol(), ec);
  if (ec && any_v6) {
    // No IPv6 on this host: every interface means every IPv4 interface.
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return Fail("listen tcp " + listen + ": socket: " + SystemText(ec));
  // Tested afresh, not through any_v6, because the fallback may have made this an IPv4 endpoint.
  // With v6_only off, the one socket takes IPv4 clients too.
  if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  // Has to precede bind, where it lets a restarted server take a port whose old connections linger
  // in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Fail("listen tcp " + listen + ": bind: " + SystemText(ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen tcp " + listen + ": listen: " + SystemText(ec));
  return {};
}

}  // namespace

Status Server::Run(const std::string& listen) {
  State& s = *state_;
  RaiseDescriptorLimit();
  asio::io_context& first = *s.loops.front();
  Result<tcp::endpoint> endpoint = Resolve(first, listen);
  if (!endpoint) return std::unexpected(endpoint.error());
  s.acceptor = std::make_unique<tcp::acceptor>(first);
  if (Status opened = Open(*s.acceptor, *endpoint, listen); !opened) return opened;
  if (s.options.on_listening) s.options.on_listening(s.acceptor->local_endpoint().port());

  // Kept in a named variable because the coroutine reads its captures through the lambda object,
  // which must outlive each resumption; it lasts until Run returns, after the loops have stopped.
  auto accept_loop = [this, &s, listen]() -> asio::awaitable<void> {
    auto backoff = std::chrono::milliseconds(0);
    asio::steady_timer timer(s.acceptor->get_executor());
    for (;;) {
      // Chosen before the accept, since the new socket belongs to this loop from the start. With
      // three loops the order is 0, 1, 2, 0; a failed accept uses up its turn too.
      asio::io_context& target = *s.loops[s.next_loop];
      s.next_loop = (s.next_loop + 1) % s.loops.size();
      auto [ec, socket] =
          co_await s.acceptor->async_accept(target, asio::as_tuple(asio::use_awaitable));
      if (!ec) {
        backoff = std::chrono::milliseconds(0);
        asio::co_spawn(target,
                       ServeConnection(std::move(socket), s.engine, s.options.max_body_bytes),
                       asio::detached);
        continue;
      }
      if (ec == asio::error::operation_aborted) break;
      if (TemporaryAcceptError(ec)) {
        // Successive failures wait 5, 10, 20 ms and so on to 640, then 1000 ms each time. Without
        // the wait, a lack of descriptors would make this loop spin, failing again at once.
        backoff = backoff.count() == 0 ? kFirstBackoff : std::min<std::chrono::milliseconds>(
                                                             backoff * 2, kLastBackoff);
        timer.expires_after(backoff);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      s.result = Fail("accept tcp " + listen + ": " + SystemText(ec));
      break;
    }
    Stop();
  };
  asio::co_spawn(first, accept_loop(), asio::detached);

  // run() returns at once on a loop that has no work, so the guards keep the loops running before
  // their first connection and between connections.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& loop : s.loops) guards.push_back(asio::make_work_guard(*loop));
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < s.loops.size(); ++i) {
    threads.emplace_back([loop = s.loops[i].get()] { loop->run(); });
  }
  first.run();
  for (auto& loop : s.loops) loop->stop();
  for (std::thread& thread : threads) thread.join();
  return s.result;
}

void Server::Stop() {
  State& s = *state_;
  // A call made before Run is not lost: the handler stays queued until the first loop runs.
  asio::post(*s.loops.front(), [&s] {
    boost::system::error_code ec;
    if (s.acceptor) s.acceptor->close(ec);
    for (auto& loop : s.loops) loop->stop();
  });
}

}  // namespace kvstore::http
