#pragma once

#include <atomic>
#include <ctime>
#include <mutex>
#include <string_view>

#include "log/layout.h"
#include "log/log.h"

namespace kvstore::log::internal {

// Writes whole lines to one descriptor, each under the output lock (log/output.h), so that lines
// never interleave with each other or with the other output of the process. The process logger
// behind log.h is one of these on standard error; tests make their own with a pipe, a fixed
// layout and a fixed clock. It does not filter by level: the threshold lives in log.h.
class Logger {
 public:
  enum class LayoutChoice { kByTerminal, kPlain, kColoured, kJson };
  using Clock = std::time_t (*)();

  // `name` is how a failed write names the stream. With kByTerminal the layout is chosen when
  // the first line is written: coloured when `fd` is a terminal.
  constexpr Logger(int fd, const char* name, LayoutChoice choice, Clock clock)
      : fd_(fd), name_(name), choice_(choice), clock_(clock) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Write(Level level, std::string_view message, const Fields& fields);

  // Text that is not a line of this log (see log::WriteUnformatted): as it stands, or in the
  // JSON layout one object at level error whose message is the text less one final line end.
  void WriteUnformatted(std::string_view text);

  // Replaces the choice made at construction by the JSON layout; for the process logger, which
  // is constant-initialised before the configuration is read. Call before the first line.
  void UseJson() { json_.store(true, std::memory_order_relaxed); }

 private:
  Layout ChosenLayout();
  // Writes all of `bytes`; on failure reports it on standard error and drops the line.
  void WriteLine(std::string_view bytes);

  const int fd_;
  const char* const name_;
  const LayoutChoice choice_;
  const Clock clock_;
  std::atomic<bool> json_{false};
  std::once_flag layout_once_;
  Layout layout_ = Layout::kPlain;
};

}  // namespace kvstore::log::internal
