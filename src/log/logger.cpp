#include "log/logger.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/system_reason.h"

namespace kvstore::log::internal {

void Logger::Write(Level level, std::string_view message, const Fields& fields) {
  const Layout layout = ChosenLayout();
  const std::time_t now = clock_();
  const std::lock_guard lock(mutex_);
  WriteAll(FormatLine(layout, now, level, message, fields));
}

Layout Logger::ChosenLayout() {
  if (json_.load(std::memory_order_relaxed)) return Layout::kJson;
  std::call_once(layout_once_, [this] {
    switch (choice_) {
      case LayoutChoice::kJson:
        layout_ = Layout::kJson;
        break;
      case LayoutChoice::kPlain:
        layout_ = Layout::kPlain;
        break;
      case LayoutChoice::kColoured:
        layout_ = Layout::kColoured;
        break;
      case LayoutChoice::kByTerminal: {
        termios attributes{};
        layout_ = tcgetattr(fd_, &attributes) == 0 ? Layout::kColoured : Layout::kPlain;
        break;
      }
    }
  });
  return layout_;
}

void Logger::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EINTR) continue;
    const std::string report =
        "Failed to write to log, write " + std::string(name_) + ": " + SystemReason(errno) + "\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, report.data(), report.size());
    return;
  }
}

}  // namespace kvstore::log::internal
