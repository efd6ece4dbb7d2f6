/*
 * Keeps a mutex-guarded list with one entry per open connection, and closes connections from other
 * threads without touching their sockets there. The sweeps run under the lock, but only pick
 * entries and post a handler to each one's executor; the handler checks the entry again, because
 * its state may have changed in between. A guard adds its entry when made; its destructor marks
 * the entry closed, unlinks it and wakes the waits, which watch for an empty list.
 */
#include "http1/connection_registry.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

namespace kvstore::http1 {
namespace {

using Clock = std::chrono::steady_clock;
// The largest tick count, so a connection without a deadline fails the sweep's comparison and
// needs no flag of its own.
constexpr Clock::rep kNever = Clock::duration::max().count();

Clock::rep Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

// Shared with the posted handlers, so an entry can outlive its guard and its place in the list.
struct ConnectionRegistry::Guard::Entry {
  Entry(boost::asio::any_io_executor e, std::function<void()> c)
      : executor(std::move(e)), close(std::move(c)) {}
  boost::asio::any_io_executor executor;
  std::function<void()> close;
  std::atomic<bool> busy{true};
  // In the clock's ticks: when the connection last became idle, and when it is to be closed
  // (kNever: not at all). Written on the executor, read by the registry under its lock.
  std::atomic<Clock::rep> idle_since{0};
  std::atomic<Clock::rep> due{kNever};
  // Read and written on the executor only: a close posted before the connection ended finds it
  // gone.
  bool open = true;
};

ConnectionRegistry::Guard::Guard(ConnectionRegistry& registry,
                                 boost::asio::any_io_executor executor, std::function<void()> close)
    : registry_(registry), entry_(std::make_shared<Entry>(std::move(executor), std::move(close))) {
  std::lock_guard lock(registry_.mu_);
  position_ = registry_.entries_.insert(registry_.entries_.end(), entry_);
}

ConnectionRegistry::Guard::~Guard() {
  entry_->open = false;
  std::lock_guard lock(registry_.mu_);
  registry_.entries_.erase(position_);
  // Notified under the lock, so a waiter can't see the list empty and destroy the registry while
  // this call still uses the condition variable.
  registry_.changed_.notify_all();
}

bool ConnectionRegistry::Guard::Idle() {
  // Stored before `busy` is cleared: a sweep that sees the connection idle then also sees this
  // time, not an older one.
  entry_->idle_since.store(Ticks(Clock::now()), std::memory_order_relaxed);
  entry_->busy.store(false);
  return !registry_.draining_.load();
}

void ConnectionRegistry::Guard::Busy() { entry_->busy.store(true); }

bool ConnectionRegistry::Guard::KeepAlive() const { return !registry_.draining_.load(); }

void ConnectionRegistry::Guard::SetDeadline(Clock::duration timeout) {
  const Clock::rep due =
      timeout == Clock::duration::zero() ? kNever : Ticks(Clock::now() + timeout);
  entry_->due.store(due, std::memory_order_relaxed);
}

void ConnectionRegistry::Close(const std::shared_ptr<Guard::Entry>& entry, bool if_idle) {
  // Callers hold `mu_`, and post never runs the handler inline. Run here, a close that ended the
  // connection would reach the guard's destructor, which locks `mu_` again.
  boost::asio::post(entry->executor, [entry, if_idle] {
    if (entry->open && !(if_idle && entry->busy.load())) entry->close();
  });
}

void ConnectionRegistry::CloseIdle() {
  draining_.store(true);
  std::lock_guard lock(mu_);
  for (const auto& entry : entries_) {
    if (!entry->busy.load()) Close(entry, true);
  }
}

std::size_t ConnectionRegistry::CloseAll() {
  draining_.store(true);
  std::lock_guard lock(mu_);
  std::size_t busy = 0;
  for (const auto& entry : entries_) {
    busy += entry->busy.load() ? 1 : 0;
    Close(entry, false);
  }
  return busy;
}

std::size_t ConnectionRegistry::CloseLongestIdle(std::size_t count) {
  std::lock_guard lock(mu_);
  std::vector<std::pair<Clock::rep, const std::shared_ptr<Guard::Entry>*>> idle;
  for (const auto& entry : entries_) {
    if (!entry->busy.load()) {
      idle.emplace_back(entry->idle_since.load(std::memory_order_relaxed), &entry);
    }
  }
  // Keeps the sort's middle within the vector: asked for 5 with 3 idle, it closes 3.
  count = std::min(count, idle.size());
  // With idle times 30, 10, 20 and a count of 2, the entries from 10 and 20 come first and 30
  // stays open.
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count), idle.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < count; ++i) Close(*idle[i].second, true);
  return count;
}

std::size_t ConnectionRegistry::CloseExpired(Clock::time_point now) {
  const Clock::rep ticks = Ticks(now);
  std::lock_guard lock(mu_);
  std::size_t expired = 0;
  for (const auto& entry : entries_) {
    if (entry->due.load(std::memory_order_relaxed) > ticks) continue;
    ++expired;
    // The connection may have moved on (its request arrived whole) before this runs.
    boost::asio::post(entry->executor, [entry, ticks] {
      // Compared with the sweep's time, not the current one: at sweep time 1500 a deadline of 1500
      // closes, one since moved to 1600 doesn't.
      if (entry->open && entry->due.load(std::memory_order_relaxed) <= ticks) entry->close();
    });
  }
  return expired;
}

bool ConnectionRegistry::Drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  changed_.wait_until(lock, deadline, [this] { return entries_.empty() || interrupted_; });
  // An interrupted wait still yields false while connections are left.
  return entries_.empty();
}

bool ConnectionRegistry::WaitUntilEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return changed_.wait_until(lock, deadline, [this] { return entries_.empty(); });
}

void ConnectionRegistry::WaitUntilEmpty() {
  std::unique_lock lock(mu_);
  // Ignores `interrupted_`, so Interrupt doesn't end this wait.
  changed_.wait(lock, [this] { return entries_.empty(); });
}

void ConnectionRegistry::Interrupt() {
  std::lock_guard lock(mu_);
  interrupted_ = true;
  changed_.notify_all();
}

std::size_t ConnectionRegistry::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace kvstore::http1
