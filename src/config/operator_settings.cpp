/*
 * Checks the log format, then the heartbeat, then the database timeouts, and returns the first
 * failure, so one call reports one bad setting.
 */
#include "config/operator_settings.h"

#include <cstdint>
#include <string>

namespace kvstore::config {
namespace {

constexpr std::int64_t kMaxHeartbeatMs = 3'600'000;
constexpr std::int64_t kMaxDatabaseSeconds = 365LL * 24 * 3600;

// Both bounds are allowed values. A read timeout of -1 gives "[mysql] read_timeout -1 is out of
// range (0 to 31536000)".
Status InRange(const char* key, std::int64_t value, std::int64_t low, std::int64_t high) {
  if (value >= low && value <= high) return {};
  return Fail(std::string(key) + " " + std::to_string(value) + " is out of range (" +
              std::to_string(low) + " to " + std::to_string(high) + ")");
}

}  // namespace

Status CheckOperatorSettings(const Config& config) {
  const std::string& format = config.log.format;
  // The comparison is case-sensitive, so "JSON" is refused.
  if (!format.empty() && format != "text" && format != "json") {
    return Fail("[log] format must be \"text\" or \"json\"");
  }
  if (Status s = InRange("[admin] heartbeat_timeout_ms", config.admin.heartbeat_timeout_ms, 1,
                         kMaxHeartbeatMs);
      !s) {
    return s;
  }
  const struct {
    const char* key;
    std::int64_t value;
  } timeouts[] = {{"[mysql] connect_timeout", config.mysql.connect_timeout},
                  {"[mysql] read_timeout", config.mysql.read_timeout},
                  {"[mysql] write_timeout", config.mysql.write_timeout}};
  // Zero passes here, while the heartbeat must be at least 1.
  for (const auto& t : timeouts) {
    if (Status s = InRange(t.key, t.value, 0, kMaxDatabaseSeconds); !s) return s;
  }
  return {};
}

}  // namespace kvstore::config
