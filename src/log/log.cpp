#include "log/log.h"

#include <unistd.h>

#include <atomic>

#include "log/logger.h"

namespace kvstore::log {

namespace {

std::time_t Now() { return std::time(nullptr); }

// Both are constant-initialised, so they exist before any static constructor of another file
// could log, and nothing depends on the order of dynamic initialisation.
constinit std::atomic<int> threshold{static_cast<int>(Level::kInfo)};
constinit internal::Logger process_logger(STDERR_FILENO, "/dev/stderr",
                                          internal::Logger::LayoutChoice::kByTerminal, Now);

}  // namespace

bool Enabled(Level level) {
  return static_cast<int>(level) <= threshold.load(std::memory_order_relaxed);
}

void SetThreshold(Level level) {
  threshold.store(static_cast<int>(level), std::memory_order_relaxed);
}

void UseJsonFormat() { process_logger.UseJson(); }

void WriteUnformatted(std::string_view text) { process_logger.WriteUnformatted(text); }

void Write(Level level, std::string_view message, const Fields& fields) {
  if (!Enabled(level)) return;
  process_logger.Write(level, message, fields);
}

}  // namespace kvstore::log
