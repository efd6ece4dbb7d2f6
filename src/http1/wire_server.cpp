#include "http1/wire_server.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http1/connection_registry.h"
#include "log/escaped.h"
#include "http1/listen_address.h"
#include "http1/serve_connection.h"
#include "http1/tls_connection.h"
#include "log/log.h"
#include "text/ascii.h"

namespace kvstore::http1 {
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
  return std::max(1u, std::thread::hardware_concurrency());
}

constexpr std::size_t kDefaultMaxBody = 1 << 20;
constexpr auto kFirstBackoff = std::chrono::milliseconds(5);
constexpr auto kLastBackoff = std::chrono::seconds(1);
// After a cut-off, how often the stop looks again whether the connections left all wait on
// other work: starting such work wakes no one.
constexpr auto kCutOffRecheck = std::chrono::milliseconds(20);
// Interrupted work ends within a loop's turn; what outlasts this (a database connection still
// being opened) is left to the caller.
constexpr auto kInterruptGrace = std::chrono::seconds(1);
// When descriptors run out, as many of the connections idle longest are closed at a time as
// nginx closes of its reusable ones.
constexpr std::size_t kClosedPerShortage = 32;
// How often the connections' deadlines are looked at: a time-out ends up to this much late.
constexpr auto kSweepInterval = std::chrono::seconds(1);
// Shortages less than this apart are one burst, told in one log line.
constexpr auto kShortageBurstGap = std::chrono::seconds(10);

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
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ECONNABORTED:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case ECONNRESET:
      return true;
    default:
      return false;
  }
}

bool DescriptorShortage(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() &&
         (ec.value() == EMFILE || ec.value() == ENFILE);
}

std::string SystemText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = text::AsciiToLower(text[0]);
  return text;
}

Result<tcp::endpoint> Resolve(asio::io_context& loop, const std::string& listen) {
  Result<HostPort> address = SplitHostPort(listen);
  if (!address) return Fail("listen tcp: " + address.error().message());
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
  if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Fail("listen tcp " + listen + ": bind: " + SystemText(ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen tcp " + listen + ": listen: " + SystemText(ec));
  return {};
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  const std::string host = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace

struct WireServer::State {
  struct Listener {
    const RequestHandler* handler = nullptr;
    std::string listen;
    std::unique_ptr<tcp::acceptor> acceptor;
    ListenerOptions options;
    // Touched on the acceptor's loop only.
    std::size_t next_loop = 0;
    int reserve = -1;  // the reserved descriptor, when the listener keeps one and holds it now

    ~Listener() {
      if (reserve >= 0) ::close(reserve);
    }
    void TakeReserve() {
      if (options.reserve_descriptor && reserve < 0) {
        reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      }
    }
  };

  WireServerOptions options;
  ConnectionOptions connection;
  std::atomic<std::chrono::steady_clock::rep> last_shortage{0};
  // Declared before the loops so that it outlives them: a connection frame destroyed with its
  // loop still deregisters.
  ConnectionRegistry registry;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  // Destroyed before the loops they run on.
  std::vector<std::unique_ptr<Listener>> listeners;
  // On the first loop; destroyed before the loops.
  std::unique_ptr<asio::steady_timer> sweep;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::function<void(const Error&)> on_failure;
  bool stopped = false;

  asio::awaitable<void> Accept(Listener& listener);
  asio::awaitable<void> Sweep();
  void OnDescriptorShortage(const Listener& listener, const boost::system::error_code& ec);
};

WireServer::WireServer(WireServerOptions options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.options = options;
  if (s.options.max_body_bytes == 0) s.options.max_body_bytes = kDefaultMaxBody;
  s.connection = {.max_body_bytes = s.options.max_body_bytes,
                  .header_timeout = s.options.header_timeout,
                  .body_timeout = s.options.body_timeout,
                  .idle_timeout = s.options.idle_timeout,
                  .write_timeout = s.options.write_timeout};
  const unsigned threads = options.io_threads == 0 ? UsableCores() : options.io_threads;
  for (unsigned i = 0; i < threads; ++i) s.loops.push_back(std::make_unique<asio::io_context>(1));
}

WireServer::~WireServer() {
  State& s = *state_;
  if (s.threads.empty()) return;
  if (!s.stopped) Stop(std::chrono::seconds(0), {});
  Join();
}

Result<std::string> WireServer::AddListener(const std::string& listen,
                                            const RequestHandler& handler,
                                            ListenerOptions options) {
  State& s = *state_;
  RaiseDescriptorLimit();
  asio::io_context& loop = *s.loops[s.listeners.size() % s.loops.size()];
  auto listener = std::make_unique<State::Listener>();
  listener->handler = &handler;
  listener->listen = listen;
  listener->acceptor = std::make_unique<tcp::acceptor>(loop);
  listener->options = options;
  listener->TakeReserve();
  Result<tcp::endpoint> endpoint = Resolve(loop, listen);
  Status opened = endpoint ? Open(*listener->acceptor, *endpoint, listen)
                           : Status(std::unexpected(endpoint.error()));
  if (!opened) return std::unexpected(opened.error());
  const std::string bound = EndpointText(listener->acceptor->local_endpoint());
  s.listeners.push_back(std::move(listener));
  return bound;
}

asio::awaitable<void> WireServer::State::Accept(Listener& listener) {
  auto backoff = std::chrono::milliseconds(0);
  asio::steady_timer timer(listener.acceptor->get_executor());
  for (;;) {
    asio::io_context& target = *loops[listener.next_loop];
    listener.next_loop = (listener.next_loop + 1) % loops.size();
    auto [ec, socket] =
        co_await listener.acceptor->async_accept(target, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      backoff = std::chrono::milliseconds(0);
      const auto escaped = [](std::exception_ptr e) { log::LogEscaped("connection failed", e); };
      if (listener.options.tls) {
        asio::co_spawn(target,
                       ServeTlsConnection(std::move(socket), listener.options.tls->Current(),
                                          *listener.handler, connection, registry),
                       escaped);
      } else {
        asio::co_spawn(target,
                       ServeConnection(std::move(socket), *listener.handler, connection, registry),
                       escaped);
      }
      listener.TakeReserve();
      continue;
    }
    if (ec == asio::error::operation_aborted) co_return;
    if (DescriptorShortage(ec)) {
      OnDescriptorShortage(listener, ec);
      if (listener.reserve >= 0) {
        // The next accept takes the descriptor given up here; the reserve is taken again once a
        // descriptor is free.
        ::close(listener.reserve);
        listener.reserve = -1;
        continue;
      }
    }
    if (TemporaryAcceptError(ec)) {
      backoff = backoff.count() == 0
                    ? kFirstBackoff
                    : std::min<std::chrono::milliseconds>(backoff * 2, kLastBackoff);
      timer.expires_after(backoff);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      listener.TakeReserve();
      continue;
    }
    on_failure(Error("accept tcp " + listener.listen + ": " + SystemText(ec)));
    co_return;
  }
}

void WireServer::State::OnDescriptorShortage(const Listener& listener,
                                             const boost::system::error_code& ec) {
  if (options.on_descriptor_shortage) options.on_descriptor_shortage();
  const std::size_t closed = registry.CloseLongestIdle(kClosedPerShortage);
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto last = std::chrono::steady_clock::duration(last_shortage.exchange(now.count()));
  if (last.count() == 0 || now - last >= kShortageBurstGap) {
    log::Error("out of file descriptors: closing the connections idle longest",
               {{"listen", listener.listen},
                {"error", SystemText(ec)},
                {"closed", std::to_string(closed)}});
  }
}

asio::awaitable<void> WireServer::State::Sweep() {
  for (;;) {
    sweep->expires_after(kSweepInterval);
    auto [ec] = co_await sweep->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    registry.CloseExpired(std::chrono::steady_clock::now());
  }
}

void WireServer::Start(std::function<void(const Error&)> on_failure) {
  State& s = *state_;
  s.on_failure = std::move(on_failure);
  s.sweep = std::make_unique<asio::steady_timer>(*s.loops.front());
  asio::co_spawn(*s.loops.front(), s.Sweep(),
                 [](std::exception_ptr e) { log::LogEscaped("deadline sweep failed", e); });
  for (auto& listener : s.listeners) {
    asio::co_spawn(listener->acceptor->get_executor(), s.Accept(*listener),
                   [](std::exception_ptr e) { log::LogEscaped("listener failed", e); });
  }
  for (auto& loop : s.loops) s.guards.push_back(asio::make_work_guard(*loop));
  for (auto& loop : s.loops) s.threads.emplace_back([loop = loop.get()] { loop->run(); });
}

boost::asio::any_io_executor WireServer::executor() const {
  return state_->loops.front()->get_executor();
}

StopReport WireServer::Stop(std::chrono::steady_clock::duration timeout, const PendingWork& work) {
  State& s = *state_;
  s.stopped = true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // An acceptor is touched on its own loop only.
  for (auto& listener : s.listeners) {
    std::promise<void> closed;
    asio::post(listener->acceptor->get_executor(), [&listener, &closed] {
      boost::system::error_code ec;
      listener->acceptor->close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  s.registry.CloseIdle();
  StopReport report;
  if (s.registry.Drain(deadline)) return report;
  report.cut_off = s.registry.CloseAll();
  // A cut-off request waiting on its socket ends as soon as its loop runs the close; one waiting
  // on other work only when that work returns, which the interruption hastens.
  if (work.interrupt) work.interrupt();
  const auto grace_end =
      std::chrono::steady_clock::now() +
      (work.interrupt ? kInterruptGrace : std::chrono::steady_clock::duration::zero());
  while (!s.registry.WaitUntilEmpty(std::chrono::steady_clock::now() + kCutOffRecheck)) {
    if (work.count && s.registry.Size() <= work.count() &&
        std::chrono::steady_clock::now() >= grace_end) {
      report.work_left = true;
      break;
    }
  }
  return report;
}

void WireServer::CutOffNow() { state_->registry.Interrupt(); }

void WireServer::Join() {
  State& s = *state_;
  s.registry.WaitUntilEmpty();
  std::promise<void> cancelled;
  asio::post(*s.loops.front(), [&s, &cancelled] {
    s.sweep->cancel();
    cancelled.set_value();
  });
  cancelled.get_future().wait();
  s.guards.clear();
  for (auto& loop : s.loops) loop->stop();
  for (std::thread& thread : s.threads) thread.join();
  s.threads.clear();
}

void WireServer::RunOnEveryLoop(const std::function<void()>& job) {
  State& s = *state_;
  std::vector<std::promise<void>> done(s.loops.size());
  for (std::size_t i = 0; i < s.loops.size(); ++i) {
    asio::post(*s.loops[i], [&job, &ran = done[i]] {
      job();
      ran.set_value();
    });
  }
  for (std::promise<void>& ran : done) ran.get_future().wait();
}

}  // namespace kvstore::http1
