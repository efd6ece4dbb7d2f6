/*
 * Works out how long start-up may wait for the database and opens the store within that time. The
 * environment value becomes a duration, which the caller passes on to the opening loop; that loop
 * blocks its thread between attempts and ends with a store, an error other than unreachability, or
 * the deadline.
 */
#include "cmd/database_wait.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "log/log.h"
#include "mysql/error.h"

namespace kvstore::cmd {
namespace {

constexpr std::int64_t kMaxWaitSeconds = 365LL * 24 * 3600;
constexpr std::chrono::seconds kFirstPause{1};
constexpr std::chrono::seconds kLongestPause{30};

}  // namespace

Result<std::chrono::seconds> DatabaseWaitFromEnvironment() {
  const char* value = std::getenv("KVSTORE_DATABASE_WAIT");
  const std::string_view text = value == nullptr ? std::string_view() : std::string_view(value);
  if (text.empty()) return std::chrono::seconds::zero();
  std::int64_t seconds = -1;
  // from_chars alone would accept "-5" and read "30s" as 30; this test refuses both.
  const bool digits =
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits ||
      std::from_chars(text.data(), text.data() + text.size(), seconds).ec != std::errc() ||
      seconds > kMaxWaitSeconds) {
    return Fail("KVSTORE_DATABASE_WAIT must be a whole number of seconds from 0 to " +
                std::to_string(kMaxWaitSeconds) + ", got \"" + std::string(text) + "\"");
  }
  return std::chrono::seconds(seconds);
}

Result<std::unique_ptr<dao::Dao>> OpenDatabase(std::shared_ptr<const config::Config> config,
                                               std::chrono::seconds wait) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + wait;
  std::chrono::seconds pause = kFirstPause;
  for (;;) {
    Result<std::unique_ptr<dao::Dao>> dao = dao::New(config);
    if (dao || !mysql::IsUnreachable(dao.error())) return dao;
    // Measured after the attempt, so a slow connect uses up the wait too. A wait of zero ends here
    // after one attempt.
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return dao;
    // Cutting the pause to the time left puts a last attempt at the deadline: with a wait of 5 s
    // and instant failures, attempts come at about 0, 1, 3 and 5 s.
    const Clock::duration next = std::min<Clock::duration>(pause, left);
    log::Error("database not reachable, retrying",
               {{"error", dao.error().message()},
                {"retry_in",
                 std::to_string(std::chrono::ceil<std::chrono::seconds>(next).count()) + "s"}});
    // No handler is installed yet: a stop signal ends the process in the middle of the pause.
    std::this_thread::sleep_for(next);
    pause = std::min(pause * 2, kLongestPause);
  }
}

}  // namespace kvstore::cmd
