#include "mysql/loop_watch.h"

#include <fcntl.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <mutex>

namespace kvstore::mysql {

namespace asio = boost::asio;

struct LoopWatch::Registrations {
  explicit Registrations(const asio::execution_context* owner) : loop(owner) {}

  const asio::execution_context* const loop;
  std::mutex mu;
  // Withdrawn entries stay, empty, until their connection lets go of them.
  std::list<Entry> entries;
};

// Made on a loop after its descriptor service, so that the loop shuts it down first, while the
// registrations can still be withdrawn.
class LoopWatch::Service : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit Service(asio::execution_context& loop)
      : asio::execution_context::service(loop),
        registrations_(std::make_shared<Registrations>(&loop)) {}

  const std::shared_ptr<Registrations>& registrations() const { return registrations_; }

 private:
  void shutdown() override {
    std::lock_guard lock(registrations_->mu);
    for (Entry& entry : registrations_->entries) entry.descriptor.reset();
  }

  const std::shared_ptr<Registrations> registrations_;
};

asio::posix::stream_descriptor* LoopWatch::For(const asio::any_io_executor& executor, int fd) {
  asio::execution_context& loop = asio::query(executor, asio::execution::context);
  // Only the loop itself withdraws its entries, and not while a coroutine on it runs.
  if (registrations_ && registrations_->loop == &loop && fd_ == fd && entry_->descriptor) {
    return &*entry_->descriptor;
  }
  Reset();
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  asio::posix::stream_descriptor descriptor(executor, copy);
  registrations_ = asio::use_service<Service>(loop).registrations();
  std::lock_guard lock(registrations_->mu);
  entry_ = registrations_->entries.emplace(registrations_->entries.end());
  entry_->descriptor.emplace(std::move(descriptor));
  fd_ = fd;
  return &*entry_->descriptor;
}

const asio::execution_context* LoopWatch::loop() const {
  return registrations_ ? registrations_->loop : nullptr;
}

void LoopWatch::Reset() {
  if (!registrations_) return;
  {
    std::lock_guard lock(registrations_->mu);
    registrations_->entries.erase(entry_);
  }
  registrations_.reset();
  fd_ = -1;
}

}  // namespace kvstore::mysql
