#include "http1/connection_registry.h"

#include <utility>

#include <boost/asio/post.hpp>

namespace kvstore::http1 {

struct ConnectionRegistry::Guard::Entry {
  Entry(boost::asio::any_io_executor e, std::function<void()> c)
      : executor(std::move(e)), close(std::move(c)) {}
  boost::asio::any_io_executor executor;
  std::function<void()> close;
  std::atomic<bool> busy{true};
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
  registry_.changed_.notify_all();
}

bool ConnectionRegistry::Guard::Idle() {
  entry_->busy.store(false);
  return !registry_.draining_.load();
}

void ConnectionRegistry::Guard::Busy() { entry_->busy.store(true); }

bool ConnectionRegistry::Guard::KeepAlive() const { return !registry_.draining_.load(); }

void ConnectionRegistry::Close(const std::shared_ptr<Guard::Entry>& entry, bool if_idle) {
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
