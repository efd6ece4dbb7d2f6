/*
 * Counts finished values and reports them with rate and remaining time. Advance adds to the count,
 * then either redraws the bar or writes a log line, each no more often than its interval allows,
 * apart from the bar's first and final drawing. Clear, which the destructor also calls, erases the
 * bar only if one is showing.
 */
#include "rekey/progress.h"

#include <algorithm>
#include <cstdio>

#include "log/log.h"

namespace kvstore::rekey {
namespace {

constexpr auto kBarInterval = std::chrono::milliseconds(100);
constexpr auto kLineInterval = std::chrono::seconds(5);
constexpr int kBarWidth = 30;

}  // namespace

// Hours are neither padded nor capped: 3725 seconds give 1:02:05.
std::string HoursMinutesSeconds(std::int64_t seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return text;
}

// Starting last_shown_ at start_ holds the first log line back for a full kLineInterval.
Progress::Progress(std::int64_t total, bool terminal)
    : total_(total), terminal_(terminal), last_shown_(start_) {}

Progress::~Progress() { Clear(); }

// This is the average since construction, not the current speed.
double Progress::Rate() const {
  const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  return seconds > 0 ? static_cast<double>(done_) / seconds : 0;
}

std::string Progress::Figures() const {
  const double rate = Rate();
  // The total is fixed at construction, so done_ can pass it if rows are added meanwhile; the time
  // left then stays at zero.
  const std::int64_t left = std::max<std::int64_t>(total_ - done_, 0);
  const std::string eta =
      rate > 0 ? HoursMinutesSeconds(static_cast<std::int64_t>(left / rate)) : "-";
  return std::to_string(done_) + "/" + std::to_string(total_) + " values, " +
         std::to_string(static_cast<std::int64_t>(rate)) + "/s, " + eta + " left";
}

void Progress::Advance(std::int64_t rows) {
  done_ += rows;
  const Clock::time_point now = Clock::now();
  if (terminal_) {
    if (bar_shown_ && now - last_shown_ < kBarInterval && done_ < total_) return;
    last_shown_ = now;
    // Integer division rounds down: 250 of 1000 fills 7 of 30 places. The cap keeps the count of
    // dots from going negative.
    const std::int64_t filled =
        total_ > 0 ? std::min<std::int64_t>(kBarWidth, done_ * kBarWidth / total_) : kBarWidth;
    const std::string bar = "\r\x1b[K[" + std::string(filled, '#') +
                            std::string(kBarWidth - filled, '.') + "] " + Figures();
    std::fputs(bar.c_str(), stderr);
    std::fflush(stderr);
    bar_shown_ = true;
    return;
  }
  if (now - last_shown_ < kLineInterval) return;
  last_shown_ = now;
  const double rate = Rate();
  const std::int64_t left = std::max<std::int64_t>(total_ - done_, 0);
  log::Info(
      "rekey progress",
      {{"done", std::to_string(done_)},
       {"total", std::to_string(total_)},
       {"rate", std::to_string(static_cast<std::int64_t>(rate)) + "/s"},
       {"left", rate > 0 ? HoursMinutesSeconds(static_cast<std::int64_t>(left / rate)) : "-"}});
}

void Progress::Clear() {
  if (!bar_shown_) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  bar_shown_ = false;
}

}  // namespace kvstore::rekey
