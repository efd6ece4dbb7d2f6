#pragma once

#include <memory>
#include <string>

#include "http/engine.h"
#include "util/error.h"

namespace kvstore::http {

// The I/O side of Engine::Run: one event loop per I/O thread, one listener that hands accepted
// connections to the loops in turn (even spread also for a few long-lived connections, which
// per-thread listening sockets would hash unevenly), one coroutine per connection.
class Server {
 public:
  Server(const Engine& engine, const RunOptions& options);
  ~Server();

  // Blocks the calling thread, which serves as the first I/O thread.
  Status Run(const std::string& listen);
  // Thread-safe; Run returns success soon after.
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kvstore::http
