/*
 * Turns log calls into finished lines and hands each one to WriteWhole in a single call. Both
 * entry points ask ChosenLayout for the layout and go through WriteLine, which deals with a failed
 * write.
 */
#include "log/logger.h"

#include <termios.h>
#include <unistd.h>

#include <string>

#include "base/system_reason.h"
#include "log/output.h"

namespace kvstore::log::internal {

void Logger::Write(Level level, std::string_view message, const Fields& fields) {
  WriteLine(FormatLine(ChosenLayout(), clock_(), level, message, fields));
}

void Logger::WriteUnformatted(std::string_view text) {
  if (ChosenLayout() != Layout::kJson) {
    WriteLine(text);
    return;
  }
  if (text.ends_with('\n')) text.remove_suffix(1);
  WriteLine(FormatLine(Layout::kJson, clock_(), Level::kError, text, {}));
}

Layout Logger::ChosenLayout() {
  // Checked ahead of the once-block, so the JSON flag wins over choice_.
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
        // tcgetattr succeeds only on a terminal, so a pipe or a regular file gets the plain
        // layout.
        layout_ = tcgetattr(fd_, &attributes) == 0 ? Layout::kColoured : Layout::kPlain;
        break;
      }
    }
  });
  return layout_;
}

void Logger::WriteLine(std::string_view bytes) {
  const int error = WriteWhole(fd_, bytes);
  if (error == 0) return;
  const std::string report =
      "Failed to write to log, write " + std::string(name_) + ": " + SystemReason(error) + "\n";
  // The result is dropped: going through WriteLine again would recurse for as long as standard
  // error keeps failing.
  WriteWhole(STDERR_FILENO, report);
}

}  // namespace kvstore::log::internal
