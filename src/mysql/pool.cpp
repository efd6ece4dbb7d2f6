#include "mysql/pool.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mysql/diagnostic.h"
#include "mysql/private_loop.h"

namespace kvstore::mysql {

namespace asio = boost::asio;

namespace {

// Idle slots reserved up front, so that giving a connection back does not allocate; a larger
// idle limit still works, the vector just grows.
constexpr std::int64_t kMaxReservedIdle = 1024;

}  // namespace

Lease::~Lease() {
  if (pool_) {
    pool_->Release(std::move(conn_));
  }
}

Pool::Pool(PoolOptions options) : options_(std::move(options)) {
  idle_.reserve(static_cast<std::size_t>(max_idle_));
  // Last: the cleaner reads every member under the lock, and the constructor writes them
  // without it.
  cleaner_ = std::jthread([this](std::stop_token stop) { CloseExpired(stop); });
}

Pool::~Pool() {
  cleaner_.request_stop();
  cleaner_.join();
}

void Pool::SetLimits(std::int64_t max_open, std::int64_t max_idle) {
  std::vector<Idle> surplus;
  std::unique_lock lock(mu_);
  max_open_ = max_open > 0 ? max_open : 0;
  max_idle_ = max_idle > 0 ? max_idle : 0;
  if (max_open_ > 0) {
    max_idle_ = std::min(max_idle_, max_open_);
  }
  auto excess = static_cast<std::int64_t>(idle_.size()) - max_idle_;
  if (excess > 0) {
    auto first = idle_.begin();
    auto last = first + excess;
    surplus.assign(std::make_move_iterator(first), std::make_move_iterator(last));
    idle_.erase(first, last);
    lock.unlock();
    // Closed before they stop counting, so that the open limit holds at every moment.
    surplus.clear();
    lock.lock();
    open_ -= excess;
  }
  idle_.reserve(static_cast<std::size_t>(std::min(max_idle_, kMaxReservedIdle)));
  WakeAll(lock);
}

asio::awaitable<Result<Lease>> Pool::AsyncAcquire() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const asio::execution_context* loop = &asio::query(executor, asio::execution::context);
  std::unique_lock lock(mu_);
  for (;;) {
    if (interrupted_) {
      co_return Fail("database call interrupted: the service is stopping");
    }
    if (!idle_.empty()) {
      // The most recently released connection already registered with this loop, else the most
      // recently released one: moving a connection between loops costs a registration.
      auto chosen = std::find_if(idle_.rbegin(), idle_.rend(),
                                 [loop](const Idle& idle) { return idle.conn->loop() == loop; });
      auto taken = chosen == idle_.rend() ? idle_.end() - 1 : chosen.base() - 1;
      std::unique_ptr<Connection> conn = std::move(taken->conn);
      idle_.erase(taken);
      Lend(conn.get());
      lock.unlock();
      std::optional<std::string> stale = conn->CheckStale();
      if (!stale) {
        co_return Lease(this, std::move(conn));
      }
      WriteDiagnostic("closing bad idle connection: " + *stale);
      lock.lock();
      Unlend(conn.get());
      lock.unlock();
      conn.reset();
      lock.lock();
      --open_;
      continue;
    }
    if (max_open_ == 0 || open_ < max_open_) {
      ++open_;
      lock.unlock();
      Result<std::unique_ptr<Connection>> conn = co_await Connection::AsyncOpen(options_.connect);
      if (!conn) {
        lock.lock();
        --open_;
        WakeOne(lock);
        co_return std::unexpected(std::move(conn.error()));
      }
      lock.lock();
      Lend(conn->get());
      lock.unlock();
      co_return Lease(this, std::move(*conn));
    }
    // The lock is given up only once the waiter is queued, so no release can slip between the
    // check above and the wait.
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, &lock, &executor](auto resume) {
          waiters_.push_back(
              {asio::prefer(executor, asio::execution::outstanding_work.tracked), std::move(resume)});
          lock.unlock();
        },
        asio::use_awaitable);
    lock.lock();
  }
}

Result<Lease> Pool::Acquire() {
  return RunOnPrivateLoop(AsyncAcquire(), [](std::optional<Result<Lease>>& acquired) {
    if (acquired && *acquired) (**acquired)->Unbind();
  });
}

void Pool::Release(std::unique_ptr<Connection> conn) {
  std::unique_lock lock(mu_);
  Unlend(conn.get());
  if (!conn->broken() && static_cast<std::int64_t>(idle_.size()) < max_idle_) {
    idle_.push_back({std::move(conn), std::chrono::steady_clock::now()});
    WakeOne(lock);
    return;
  }
  lock.unlock();
  std::optional<std::string> broken;
  if (conn->broken()) {
    broken = conn->broken_reason();
  }
  // Closed before it stops counting, so that a waiter opening a new one never makes one too many.
  conn.reset();
  lock.lock();
  --open_;
  WakeOne(lock);
  // After the wake-up: a slow standard error must not hold back a waiter.
  if (broken) {
    WriteDiagnostic("discarding broken connection: " + *broken);
  }
}

void Pool::Interrupt() {
  std::unique_lock lock(mu_);
  interrupted_ = true;
  for (const Connection* conn : leased_) conn->Interrupt();
  WakeAll(lock);
}

void Pool::Lend(Connection* conn) {
  leased_.push_back(conn);
  if (interrupted_) conn->Interrupt();
}

void Pool::Unlend(const Connection* conn) {
  const auto at = std::find(leased_.begin(), leased_.end(), conn);
  if (at == leased_.end()) return;
  *at = leased_.back();
  leased_.pop_back();
}

void Pool::WakeOne(std::unique_lock<std::mutex>& lock) {
  if (waiters_.empty()) {
    lock.unlock();
    return;
  }
  Waiter waiter = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  asio::post(waiter.executor, std::move(waiter.resume));
}

void Pool::WakeAll(std::unique_lock<std::mutex>& lock) {
  std::deque<Waiter> waiters = std::exchange(waiters_, {});
  lock.unlock();
  for (Waiter& waiter : waiters) {
    asio::post(waiter.executor, std::move(waiter.resume));
  }
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard lock(mu_);
  const auto idle = static_cast<std::int64_t>(idle_.size());
  return Stats{open_, idle, open_ - idle, static_cast<std::int64_t>(waiters_.size())};
}

void Pool::CloseExpired(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    auto now = std::chrono::steady_clock::now();
    auto expired = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& idle) {
      return now - idle.since < options_.max_idle_time;
    });
    if (expired != idle_.begin()) {
      std::vector<Idle> closing(std::make_move_iterator(idle_.begin()),
                                std::make_move_iterator(expired));
      idle_.erase(idle_.begin(), expired);
      const auto closed = static_cast<std::int64_t>(closing.size());
      lock.unlock();
      closing.clear();
      lock.lock();
      // Nobody waits while connections are idle, so there is no one to wake.
      open_ -= closed;
      continue;
    }
    // A connection released after this point expires no earlier than a full idle time from
    // now, so no wake-up is needed when one is released.
    auto next =
        idle_.empty() ? now + options_.max_idle_time : idle_.front().since + options_.max_idle_time;
    cleaner_wake_.wait_until(lock, stop, next, [] { return false; });
  }
}

}  // namespace kvstore::mysql
