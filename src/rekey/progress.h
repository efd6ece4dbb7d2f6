#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kvstore::rekey {

// How far a pass over the table has come. On a terminal (standard error) a bar redrawn in place,
// at most ten times a second: values done of total, rate, time left. Otherwise an info line
// "rekey progress" every few seconds. Single-threaded.
class Progress {
 public:
  Progress(std::int64_t total, bool terminal);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Advance(std::int64_t rows);
  // Takes the bar off the terminal, so that a log line can follow; the next Advance redraws it.
  void Clear();

  std::int64_t done() const { return done_; }
  // Values per second so far, 0 before the first.
  double Rate() const;

 private:
  using Clock = std::chrono::steady_clock;
  std::string Figures() const;

  const std::int64_t total_;
  const bool terminal_;
  const Clock::time_point start_ = Clock::now();
  Clock::time_point last_shown_;
  std::int64_t done_ = 0;
  bool bar_shown_ = false;
};

// "h:mm:ss" of a number of seconds.
std::string HoursMinutesSeconds(std::int64_t seconds);

}  // namespace kvstore::rekey
