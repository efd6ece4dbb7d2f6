#pragma once

#include "base/result.h"
#include "config/config.h"

namespace kvstore::config {

// Refuses operator settings that cannot work: a [log] format other than "text" or "json" (empty
// means "text"), a [admin] heartbeat_timeout_ms outside 1 to 3600000, and [mysql]
// connect_timeout, read_timeout or write_timeout outside 0 to 31536000 seconds. The error names
// the key.
Status CheckOperatorSettings(const Config& config);

}  // namespace kvstore::config
