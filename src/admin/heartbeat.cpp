#include "admin/heartbeat.h"

#include <algorithm>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/blocking.h"
#include "metrics/registry.h"
#include "mysql/pool.h"

namespace kvstore::admin {

namespace asio = boost::asio;

// One ping, shared by the worker that runs it and the probes that wait for it. The worker ends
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

class PingJob final : public http::BlockingJob {
 public:
  PingJob(mysql::Pool& pool, std::shared_ptr<Heartbeat::Ping> ping)
      : pool_(pool), ping_(std::move(ping)) {}

  void Run() noexcept override {
    bool answered = false;
    try {
      Result<mysql::Lease> lease = pool_.Acquire();
      answered = lease && (*lease)->Ping().has_value();
    } catch (...) {
      answered = false;
    }
    if (!answered) metrics::CountDatabaseError(metrics::DatabaseOperation::kPing);
    std::shared_ptr<Heartbeat::Ping> ping = std::move(ping_);
    delete this;
    ping->Finish(answered);
  }

 private:
  mysql::Pool& pool_;
  std::shared_ptr<Heartbeat::Ping> ping_;
};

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

std::shared_ptr<Heartbeat::Ping> Heartbeat::Current() {
  const std::lock_guard lock(mu_);
  if (!in_flight_ || in_flight_->Done()) {
    in_flight_ = std::make_shared<Ping>();
    http::SubmitBlocking(new PingJob(pool_, in_flight_));
  }
  return in_flight_;
}

asio::awaitable<bool> Heartbeat::Check() {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, timeout_);
  const std::shared_ptr<Ping> ping = Current();
  if (ping->AddWaiter(timer)) {
    const Waiting waiting(*ping, timer);
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return ping->Answered();
}

}  // namespace kvstore::admin
