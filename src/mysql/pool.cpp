#include "mysql/pool.h"

#include <algorithm>
#include <optional>
#include <string>

#include "mysql/diagnostic.h"

namespace kvstore::mysql {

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
  {
    std::lock_guard lock(mu_);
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
    }
    idle_.reserve(static_cast<std::size_t>(std::min(max_idle_, kMaxReservedIdle)));
  }
  if (!surplus.empty()) {
    auto closed = static_cast<std::int64_t>(surplus.size());
    surplus.clear();
    CountClosed(closed);
  }
  released_.notify_all();
}

Result<Lease> Pool::Acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back().conn);
      idle_.pop_back();
      lock.unlock();
      std::optional<std::string> stale = conn->CheckStale();
      if (!stale) {
        return Lease(this, std::move(conn));
      }
      WriteDiagnostic("closing bad idle connection: " + *stale);
      conn.reset();
      lock.lock();
      --open_;
      continue;
    }
    if (max_open_ == 0 || open_ < max_open_) {
      ++open_;
      lock.unlock();
      Result<std::unique_ptr<Connection>> conn = Connection::Open(options_.connect);
      if (!conn) {
        lock.lock();
        --open_;
        lock.unlock();
        released_.notify_one();
        return std::unexpected(std::move(conn.error()));
      }
      return Lease(this, std::move(*conn));
    }
    released_.wait(lock);
  }
}

void Pool::Release(std::unique_ptr<Connection> conn) {
  std::unique_lock lock(mu_);
  if (!conn->broken() && static_cast<std::int64_t>(idle_.size()) < max_idle_) {
    idle_.push_back({std::move(conn), std::chrono::steady_clock::now()});
    lock.unlock();
    released_.notify_one();
    return;
  }
  lock.unlock();
  std::optional<std::string> broken;
  if (conn->broken()) {
    broken = conn->broken_reason();
  }
  conn.reset();
  CountClosed(1);
  // After the wake-up: a slow standard error must not hold back a waiter.
  if (broken) {
    WriteDiagnostic("discarding broken connection: " + *broken);
  }
}

void Pool::CountClosed(std::int64_t closed) {
  {
    std::lock_guard lock(mu_);
    open_ -= closed;
  }
  released_.notify_all();
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard lock(mu_);
  return Stats{open_, static_cast<std::int64_t>(idle_.size())};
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
      lock.unlock();
      auto closed = static_cast<std::int64_t>(closing.size());
      closing.clear();
      CountClosed(closed);
      lock.lock();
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
