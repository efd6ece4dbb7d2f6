#pragma once

#include "base/result.h"
#include "config/config.h"
#include "http1/tls_context.h"

namespace kvstore::server {

// The one check of the loaded settings, made by start-up before anything is opened: every
// setting that cannot work is refused here, so the layers that take them later need not look
// again. Refused, in this order:
// - `[crypto]`: an `aes_key` that is not exactly 32 bytes (AES-256), an empty `jwt_secret`
//   without a `jwks_file`, more than 8 `jwt_previous_secrets` or an empty one, a `jwks_file`
//   that cannot be read or is no key set of public signing keys (ReadJwks);
// - `[server]`: a `listen` value that is no host:port or whose port is outside 0-65535, a
//   negative `max_body_bytes`, a `trusted_proxies` entry that is no IP address or CIDR range, a
//   `shutdown_timeout` that is negative or beyond what the clock can count, a `header_timeout`,
//   `body_timeout`, `idle_timeout` or `write_timeout` outside 0 to 86400 seconds, a
//   `tls_certificate` without a `tls_key` or the other way round, a certificate chain or key file
//   that cannot be read or holds none, a key that is not the certificate's;
// - a `[log] format` other than "text" or "json" (empty means "text"), an `[admin] listen`
//   refused as `[server] listen` is (empty: off), an `[admin]
//   heartbeat_timeout_ms` outside 1 to 3600000, a `[mysql]` connect_timeout, read_timeout or
//   write_timeout outside 0 to 31536000 seconds;
// - a `[limits]` user_rate, user_burst, address_rate or address_burst outside 0 to 1000000, a
//   `[cors] allow_origins` entry that is no origin, or "*" beside other entries;
// - a `[mysql] port` outside 1 to 65535 and an empty `[mysql] user`, which Connector/C would
//   fill from the environment (MYSQL_TCP_PORT, the login name) instead of the file; a negative
//   `[mysql] max_conn` or `max_idle_conn`.
// The error names the first refused setting, never the value of a key.
Status CheckSettings(const config::Config& config);

// The service listener's TLS files as `[server]` names them, the errors naming those settings.
http1::TlsFiles TlsFilesOf(const config::ServerConfig& server);

}  // namespace kvstore::server
