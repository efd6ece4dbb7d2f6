#include <cstdio>
#include <string>

#include "config/config.h"
#include "config/flags.h"
#include "config/keys.h"

namespace {

namespace config = kvstore::config;

void WriteStderr(const std::string& text) { std::fputs(text.c_str(), stderr); }

// Start-up failures bypass the application log: no time, no level, the error text on the first
// line, exit status 2.
int Fatal(const std::string& error) {
  WriteStderr("[kvstore] fatal: " + error + "\n");
  return 2;
}

// Opens the store, raises the log threshold in debug mode (only once the store is open) and
// serves until the listener fails.
int OpenStoreAndServe(const config::Config&) {
  WriteStderr("[kvstore] the store and the HTTP server are not built yet\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const auto conf_path = config::ParseCommandLine(argc, argv);
  if (!conf_path) {
    WriteStderr(conf_path.error().message);
    return conf_path.error().status;
  }
  const kvstore::Result<config::Config> conf = config::New(*conf_path);
  if (!conf) return Fatal(conf.error().message());
  if (const kvstore::Status keys = config::CheckCryptoKeys(conf->crypto); !keys) {
    return Fatal(keys.error().message());
  }
  return OpenStoreAndServe(*conf);
}
