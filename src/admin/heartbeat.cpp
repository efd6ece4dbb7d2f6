#include "admin/heartbeat.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/escaped.h"
#include "metrics/registry.h"
#include "mysql/pool.h"

namespace kvstore::admin {

namespace asio = boost::asio;

// One ping, shared by the coroutine that runs it and the probes that wait for it. The ping ends
// each waiter's timer early by a handler posted to that timer's own executor, holding the
// timer, so a probe that has given up meanwhile is not touched.
struct Heartbeat::Ping {
  using Timer = std::shared_ptr<asio::steady_timer>;

  // False when the ping has already finished: there is nothing to wait for.
  bool AddWaiter(const Timer& timer) {
    const std::lock_guard lock(mu);
    if (done) return false;
    waiters.push_back(timer);
    return true;
  }
  void RemoveWaiter(const Timer& timer) {
    const std::lock_guard lock(mu);
    std::erase(waiters, timer);
  }
  void Finish(bool answered) {
    const std::lock_guard lock(mu);
    ok = answered;
    done = true;
    for (const Timer& timer : waiters) {
      asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
    waiters.clear();
  }
  bool Answered() {
    const std::lock_guard lock(mu);
    return done && ok;
  }
  bool Done() {
    const std::lock_guard lock(mu);
    return done;
  }

  std::mutex mu;
  bool done = false;
  bool ok = false;
  std::vector<Timer> waiters;
};

namespace {

// Runs on the prober's loop; the frame holds the ping's state, and the lease goes back to the
// pool before the waiters hear the outcome.
asio::awaitable<void> RunPing(mysql::Pool& pool, std::shared_ptr<Heartbeat::Ping> ping) {
  bool answered = false;
  try {
    Result<mysql::Lease> lease = co_await pool.AsyncAcquire();
    if (lease) answered = (co_await (*lease)->AsyncPing()).has_value();
  } catch (...) {
    ping->Finish(false);
    throw;
  }
  if (!answered) metrics::CountDatabaseError(metrics::DatabaseOperation::kPing);
  ping->Finish(answered);
}

// Keeps a probe's timer registered with the ping exactly as long as the probe waits.
class Waiting {
 public:
  Waiting(Heartbeat::Ping& ping, Heartbeat::Ping::Timer timer)
      : ping_(ping), timer_(std::move(timer)) {}
  ~Waiting() { ping_.RemoveWaiter(timer_); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  Heartbeat::Ping& ping_;
  Heartbeat::Ping::Timer timer_;
};

}  // namespace

Heartbeat::Heartbeat(mysql::Pool& pool, std::chrono::milliseconds timeout)
    : pool_(pool), timeout_(timeout) {}

Heartbeat::~Heartbeat() = default;

std::shared_ptr<Heartbeat::Ping> Heartbeat::Current(const asio::any_io_executor& executor) {
  const std::lock_guard lock(mu_);
  if (!in_flight_ || in_flight_->Done()) {
    in_flight_ = std::make_shared<Ping>();
    asio::co_spawn(executor, RunPing(pool_, in_flight_), [](std::exception_ptr escaped) {
      log::LogEscaped("heartbeat ping failed", escaped);
    });
  }
  return in_flight_;
}

asio::awaitable<bool> Heartbeat::Check() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, timeout_);
  const std::shared_ptr<Ping> ping = Current(executor);
  if (ping->AddWaiter(timer)) {
    const Waiting waiting(*ping, timer);
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return ping->Answered();
}

}  // namespace kvstore::admin
