#include "http/mode.h"

#include <cstdlib>
#include <string>

namespace kvstore::http {

Result<Mode> ParseMode(std::string_view name) {
  if (name.empty() || name == "debug") return Mode::kDebug;
  if (name == "release") return Mode::kRelease;
  if (name == "test") return Mode::kTest;
  return Fail("http mode unknown: " + std::string(name) + " (available modes: debug release test)");
}

Result<Mode> ModeFromEnvironment() {
  // Read once: start-up checks it before loading anything, the server takes it later.
  static const Result<Mode> mode = [] {
    const char* value = std::getenv("KVSTORE_MODE");
    return ParseMode(value == nullptr ? std::string_view() : std::string_view(value));
  }();
  return mode;
}

}  // namespace kvstore::http
