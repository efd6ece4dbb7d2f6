#include "http1/connection_registry.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <utility>
#include <vector>

namespace kvstore::http1 {
namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();

}  // namespace

struct ConnectionRegistry::Guard::Entry {
  Entry(boost::asio::any_io_executor executor, std::function<void()> c)
      : timer(std::move(executor)), close(std::move(c)) {}
  // Its executor is the connection's.
  boost::asio::steady_timer timer;
  std::function<void()> close;
  std::atomic<bool> busy{true};
  // When the connection last became idle, in the clock's ticks; read under the registry's lock.
  std::atomic<Clock::rep> idle_since{0};
  // The rest is read and written on the executor only. `open`: a close posted or a deadline that
  // fires after the connection ended finds it gone.
  bool open = true;
  Clock::time_point due = kNever;
  // What the timer's pending wait is set for; kNever when none is pending.
  Clock::time_point armed = kNever;
};

// The wait holds the entry, so it never outlives what it touches; a wait cancelled by a re-arm or
// by the connection's end does nothing.
void ConnectionRegistry::Guard::Arm(const std::shared_ptr<Entry>& entry) {
  entry->armed = entry->due;
  entry->timer.expires_at(entry->due);
  entry->timer.async_wait([entry](const boost::system::error_code& ec) {
    if (ec || !entry->open) return;
    entry->armed = kNever;
    if (entry->due == kNever) return;
    if (Clock::now() < entry->due) {
      Arm(entry);
      return;
    }
    entry->due = kNever;
    entry->close();
  });
}

ConnectionRegistry::Guard::Guard(ConnectionRegistry& registry,
                                 boost::asio::any_io_executor executor, std::function<void()> close)
    : registry_(registry), entry_(std::make_shared<Entry>(std::move(executor), std::move(close))) {
  std::lock_guard lock(registry_.mu_);
  position_ = registry_.entries_.insert(registry_.entries_.end(), entry_);
}

ConnectionRegistry::Guard::~Guard() {
  entry_->open = false;
  if (entry_->armed != kNever) entry_->timer.cancel();
  std::lock_guard lock(registry_.mu_);
  registry_.entries_.erase(position_);
  registry_.changed_.notify_all();
}

bool ConnectionRegistry::Guard::Idle() {
  entry_->idle_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  entry_->busy.store(false);
  return !registry_.draining_.load();
}

void ConnectionRegistry::Guard::Busy() { entry_->busy.store(true); }

bool ConnectionRegistry::Guard::KeepAlive() const { return !registry_.draining_.load(); }

void ConnectionRegistry::Guard::SetDeadline(Clock::duration timeout) {
  entry_->due = timeout == Clock::duration::zero() ? kNever : Clock::now() + timeout;
  if (entry_->due < entry_->armed) Arm(entry_);
}

void ConnectionRegistry::Close(const std::shared_ptr<Guard::Entry>& entry, bool if_idle) {
  boost::asio::post(entry->timer.get_executor(), [entry, if_idle] {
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
  count = std::min(count, idle.size());
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count), idle.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < count; ++i) Close(*idle[i].second, true);
  return count;
}

bool ConnectionRegistry::Drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  changed_.wait_until(lock, deadline, [this] { return entries_.empty() || interrupted_; });
  return entries_.empty();
}

bool ConnectionRegistry::WaitUntilEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return changed_.wait_until(lock, deadline, [this] { return entries_.empty(); });
}

void ConnectionRegistry::WaitUntilEmpty() {
  std::unique_lock lock(mu_);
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
