#pragma once

#include "base/result.h"
#include "config/config.h"

namespace kvstore::server {

// Refuses `[server]` settings that cannot work, before anything is opened: a `listen` value
// that is no host:port or whose port is outside 0-65535, a negative `max_body_bytes`, a
// `trusted_proxies` entry that is no IP address or CIDR range, a `shutdown_timeout` that is
// negative or beyond what the clock can count. The error names the key.
Status CheckServerSettings(const config::ServerConfig& server);

}  // namespace kvstore::server
