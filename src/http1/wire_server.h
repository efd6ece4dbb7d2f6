#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "http1/request_handler.h"
#include "http1/tls_context.h"

namespace kvstore::http1 {

struct WireServerOptions {
  // I/O threads, each with its own event loop; 0 means one per core the process may run on.
  unsigned io_threads = 0;
  // Largest request body; a bigger one is answered 413 and the connection closed. 0 means 1 MiB.
  std::size_t max_body_bytes = 0;
  // A connection's time-outs (its head, each read of a body, between requests, an answer it is
  // slow to take); zero: without a limit.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(75);
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(60);
  // Called on an I/O thread each time an accept fails for want of a file descriptor.
  std::function<void()> on_descriptor_shortage = {};
};

struct ListenerOptions {
  // The listener keeps a descriptor of its own in reserve and gives it up to accept when the
  // process has run out (the operators' listener, which must answer when the service is flooded).
  bool reserve_descriptor = false;
  // With it the listener speaks TLS only, each handshake under the context it holds when the
  // connection is accepted; null: plain text.
  std::shared_ptr<const TlsCredentials> tls;
};

// Work besides its connection that a request may be waiting on (database calls).
struct PendingWork {
  // How many such calls are in flight now; empty: none.
  std::function<std::size_t()> count;
  // Makes them end at once, for the requests being cut off; empty: nothing can.
  std::function<void()> interrupt;
};

// How a stop went.
struct StopReport {
  // Requests that were still being served when the shutdown time ran out (or a cut-off was
  // asked for); their connections were closed without an answer.
  std::size_t cut_off = 0;
  // A cut-off request still waits on work that its interruption did not end (a database
  // connection still being opened): the event loops keep running, and the caller must either
  // Join (which waits for that work) or end the process without destroying what the work uses
  // (after RunOnEveryLoop has written out what the loops' threads hold).
  bool work_left = false;
};

// The I/O side: one event loop per I/O thread, any number of listeners, each served by its own
// handler (the service's routes on one address, the operators' on another), and the open
// connections, one coroutine each. A listener hands accepted connections to the loops in turn
// (an even spread also for a few long-lived connections, which per-thread listening sockets
// would hash unevenly).
//
// Life: construct (makes the loops), AddListener once per address, Start, then Stop and Join
// from a thread that is not an I/O thread. Destruction closes the listeners before the loops;
// a WireServer destroyed while running is stopped and joined first.
class WireServer {
 public:
  explicit WireServer(WireServerOptions options);
  ~WireServer();
  WireServer(const WireServer&) = delete;
  WireServer& operator=(const WireServer&) = delete;

  // Binds and listens on `listen` now (host:port, IPv6 in brackets, host names resolved; empty
  // means port 80 on all interfaces), to be served by `handler` from Start on. Before Start only;
  // `handler` must outlive the WireServer. Yields the bound address with its real port
  // ("[::]:8080", "127.0.0.1:41234"), or the error ("listen tcp <address>: bind: address already
  // in use").
  Result<std::string> AddListener(const std::string& listen, const RequestHandler& handler,
                                  ListenerOptions options = {});

  // Starts one thread per event loop; the listeners begin accepting. Temporary accept failures
  // (descriptor or memory shortage) are retried with back-off; a listener that fails for good
  // calls `on_failure` on an I/O thread and stops accepting. When descriptors run out, the idle
  // connections idle longest are closed to make room (one log line per burst of shortages), and
  // a listener with a reserved descriptor accepts with it. The connections' deadlines are looked
  // at once a second.
  void Start(std::function<void(const Error&)> on_failure);

  // The first event loop, for waits that must last as long as the loops (signals).
  boost::asio::any_io_executor executor() const;

  // Stops accepting on every listener, closes the idle connections (and each one that becomes
  // idle: answers given from now on carry "Connection: close"), waits up to `timeout` for the
  // busy ones, then closes what is left and interrupts the work they wait on. Returns when every
  // connection has ended, or when the ones left all wait on work that outlasted its
  // interruption. Call once, after Start.
  StopReport Stop(std::chrono::steady_clock::duration timeout, const PendingWork& work);

  // Thread-safe: a Stop that waits for busy requests stops waiting and cuts them off now.
  void CutOffNow();

  // After Stop: waits until every connection has ended, then stops and joins the I/O threads.
  void Join();

  // Runs `job` once on each event loop's thread and returns when every one has run it. While the
  // loops run only; not from an I/O thread.
  void RunOnEveryLoop(const std::function<void()>& job);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kvstore::http1
