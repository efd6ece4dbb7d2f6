/*
 * Tracks live connections so that a shutdown can close them and wait until they are gone. A Guard
 * adds its entry on construction and removes it on destruction; the list, busy, draining_ and
 * interrupted_ are guarded by mu_, while open belongs to the connection's executor. Closing is
 * posted to that executor, and the waiting calls sleep on changed_ until the list is empty, a
 * deadline passes or, in Drain, an interrupt arrives.
 */
#include "http/connection_registry.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

namespace kvstore::http {

struct ConnectionRegistry::Guard::Entry {
  boost::asio::any_io_executor executor;
  std::function<void()> close;
  bool busy = true;
  // Read and written on the executor only: a close posted before the connection ended finds it
  // gone.
  bool open = true;
};

ConnectionRegistry::Guard::Guard(ConnectionRegistry& registry,
                                 boost::asio::any_io_executor executor, std::function<void()> close)
    : registry_(registry),
      entry_(std::make_shared<Entry>(Entry{std::move(executor), std::move(close)})) {
  std::lock_guard lock(registry_.mu_);
  registry_.entries_.push_back(entry_);
}

ConnectionRegistry::Guard::~Guard() {
  entry_->open = false;
  std::lock_guard lock(registry_.mu_);
  auto& entries = registry_.entries_;
  entries.erase(std::find(entries.begin(), entries.end(), entry_));
  registry_.changed_.notify_all();
}

bool ConnectionRegistry::Guard::Idle() {
  std::lock_guard lock(registry_.mu_);
  entry_->busy = false;
  // False once draining has begun. CloseIdle sets draining_ under the same lock, so a connection
  // going idle is either seen there as idle or told here to stop.
  return !registry_.draining_;
}

void ConnectionRegistry::Guard::Busy() {
  std::lock_guard lock(registry_.mu_);
  entry_->busy = true;
}

bool ConnectionRegistry::Guard::KeepAlive() const {
  std::lock_guard lock(registry_.mu_);
  return !registry_.draining_;
}

void ConnectionRegistry::Close(const std::shared_ptr<Guard::Entry>& entry, bool if_idle) {
  // post never runs the function inside this call, so callers may hold mu_ although the function
  // locks it too. The captured entry outlives its Guard, and open is tested before the registry is
  // touched.
  boost::asio::post(entry->executor, [this, entry, if_idle] {
    if (!entry->open) return;
    if (if_idle) {
      std::lock_guard lock(mu_);
      // A request may have arrived since CloseIdle looked; it is left to finish.
      if (entry->busy) return;
    }
    entry->close();
  });
}

void ConnectionRegistry::CloseIdle() {
  std::lock_guard lock(mu_);
  draining_ = true;
  for (const auto& entry : entries_) {
    if (!entry->busy) Close(entry, true);
  }
}

std::size_t ConnectionRegistry::CloseAll() {
  std::lock_guard lock(mu_);
  draining_ = true;
  std::size_t busy = 0;
  for (const auto& entry : entries_) {
    busy += entry->busy ? 1 : 0;
    Close(entry, false);
  }
  return busy;
}

bool ConnectionRegistry::Drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  changed_.wait_until(lock, deadline, [this] { return entries_.empty() || interrupted_; });
  // An interrupt also ends the wait, so the result is read from the list.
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

}  // namespace kvstore::http
