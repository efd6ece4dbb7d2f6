#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

namespace kvstore::http1 {

// The open connections of a server, each idle (waiting for a request or reading its head) or busy
// (serving one), so that the stop can close the idle ones, wait for the busy ones and cut off what
// is left, and a shortage of descriptors can close the longest idle. Each connection also has a
// deadline, past which a sweep closes it. Thread-safe; a connection's changes between idle and busy
// and of its deadline take no lock. A connection's socket is only ever closed on the connection's
// own executor.
class ConnectionRegistry {
 public:
  // Registers one connection for its lifetime; made and destroyed on the connection's executor.
  // A connection starts busy.
  class Guard {
   public:
    // `close` closes the connection's stream; it is run on `executor`, and only while the guard
    // lives.
    Guard(ConnectionRegistry& registry, boost::asio::any_io_executor executor,
          std::function<void()> close);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // The connection waits for its next request. False once the server is stopping: the
    // connection should end instead.
    [[nodiscard]] bool Idle();
    // A request has arrived.
    void Busy();
    // False once the server is stopping: the answer should close the connection.
    bool KeepAlive() const;

    // The connection is closed once `timeout` from now has passed (by CloseExpired) unless the
    // deadline is set again or cleared first; a zero `timeout` clears it. On the connection's
    // executor only. Costs a clock read and a store: no timer, no system call.
    void SetDeadline(std::chrono::steady_clock::duration timeout);
    void ClearDeadline() { SetDeadline({}); }

   private:
    friend class ConnectionRegistry;
    struct Entry;
    ConnectionRegistry& registry_;
    std::shared_ptr<Entry> entry_;
    std::list<std::shared_ptr<Entry>>::iterator position_;
  };

  // From now on connections close when they are or become idle; closes the idle ones.
  void CloseIdle();
  // Closes every connection; yields how many were busy (their requests are cut off).
  std::size_t CloseAll();
  // Closes up to `count` of the idle connections, those idle longest first; yields how many.
  std::size_t CloseLongestIdle(std::size_t count);
  // Closes the connections whose deadline is `now` or earlier; yields how many. The server calls
  // it periodically: one sweep for all connections rather than a timer each, so that a deadline
  // costs a connection no memory and moving it no timer operation.
  std::size_t CloseExpired(std::chrono::steady_clock::time_point now);
  // Waits until no connection is left, `deadline` passes or Interrupt is called; true when no
  // connection is left.
  bool Drain(std::chrono::steady_clock::time_point deadline);
  // Makes a current and every later Drain return at once.
  void Interrupt();
  // Waits until no connection is left or `deadline` passes; true when none is left.
  bool WaitUntilEmpty(std::chrono::steady_clock::time_point deadline);
  void WaitUntilEmpty();
  std::size_t Size() const;

 private:
  // `if_idle`: skipped when the connection has become busy before the close runs.
  void Close(const std::shared_ptr<Guard::Entry>& entry, bool if_idle);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  // A list, so that a connection leaves in constant time however many are open.
  std::list<std::shared_ptr<Guard::Entry>> entries_;
  // Read by every request without the lock: a connection going idle and the stop beginning
  // each write their flag before reading the other's, so one of them sees the other.
  std::atomic<bool> draining_{false};
  bool interrupted_ = false;
};

}  // namespace kvstore::http1
