#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <list>
#include <memory>
#include <optional>

namespace kvstore::mysql {

// A connection's socket registered with the event loop that last waited on it, kept from one
// use to the next: registering and withdrawing it for every request would cost five system
// calls (dup, epoll_ctl twice, ioctl, close). It moves only when a coroutine on another loop
// waits. The registration is held in a service of the loop, which withdraws every one it holds
// when the loop is destroyed, so a connection may outlive the loop that served it last; its next
// wait registers it again. A loop must not be destroyed while another thread is using a
// connection registered with it (the server destroys its loops only after joining them all).
class LoopWatch {
 public:
  LoopWatch() = default;
  ~LoopWatch() { Reset(); }
  LoopWatch(const LoopWatch&) = delete;
  LoopWatch& operator=(const LoopWatch&) = delete;

  // The descriptor to wait on for the socket `fd` from the loop of `executor`: a duplicate of
  // `fd`, so that the registration never names a descriptor number the client may have closed
  // and the process reused. Nullptr when no descriptor is left to duplicate it with.
  boost::asio::posix::stream_descriptor* For(const boost::asio::any_io_executor& executor, int fd);

  // The loop it is registered with, nullptr for none; only compared, never used.
  const boost::asio::execution_context* loop() const;

  // Withdraws the registration and closes the duplicate.
  void Reset();

 private:
  struct Entry {
    std::optional<boost::asio::posix::stream_descriptor> descriptor;
  };
  // What a loop's service and the connections registered with it share; outlives both.
  struct Registrations;
  class Service;

  std::shared_ptr<Registrations> registrations_;
  std::list<Entry>::iterator entry_;
  int fd_ = -1;
};

}  // namespace kvstore::mysql
