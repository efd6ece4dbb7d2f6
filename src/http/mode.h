#pragma once

#include <string_view>

#include "base/result.h"

namespace kvstore::http {

// Debug mode prints the HTTP layer's debug lines on standard output and puts the request dump into
// recovery reports; release and test mode print none of that.
enum class Mode { kDebug, kRelease, kTest };

// The mode chosen by the environment variable KVSTORE_MODE ("debug", "release" or "test"; unset or
// empty is debug), read on the first call and kept for the life of the process. Any other value
// is an error naming it and the valid modes; start-up stops on it.
Result<Mode> ModeFromEnvironment();

// Parses one mode name with the same rules.
Result<Mode> ParseMode(std::string_view name);

}  // namespace kvstore::http
