#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace kvstore::server {

// A part of the running service that takes new settings on SIGHUP (the token keys, the TLS
// certificate; each part one class). Called on one thread at a time.
class ReloadablePart {
 public:
  struct Prepared {
    // The keys of the settings whose values differ from those in use, e.g. "jwks_file".
    std::vector<std::string_view> changed;
    // Puts the new state in use; cannot fail. Empty when nothing changed.
    std::function<void()> apply;
  };

  virtual ~ReloadablePart() = default;
  // Builds this part's state from `next` without putting it in use. The error begins with the
  // setting at fault ("[crypto] jwks_file: ...").
  virtual Result<Prepared> Prepare(const config::Config& next) = 0;
};

// Reads the configuration at `path` again, checks it as start-up does and has every part prepare
// its state; only when all of that succeeds is every part's state put in use. Writes exactly one
// line: info "reloaded" with `changed`, the keys of the changed settings in the order of
// config.example.toml, comma-separated; or error "reload failed" with `setting` and `error`, and
// nothing changes. No value of a setting is logged.
void Reload(const std::string& path, const std::vector<std::unique_ptr<ReloadablePart>>& parts);

}  // namespace kvstore::server
