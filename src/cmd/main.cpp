#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "config/config.h"
#include "config/flags.h"
#include "config/keys.h"
#include "config/operator_settings.h"
#include "dao/dao.h"
#include "http/mode.h"
#include "log/log.h"
#include "server/server.h"
#include "util/aes.h"
#include "util/jwt.h"

namespace {

namespace config = kvstore::config;

void WriteStderr(const std::string& text) { std::fputs(text.c_str(), stderr); }

// Start-up failures bypass the application log: no time, no level, the error text on the first
// line, exit status 2.
int Fatal(const std::string& error) {
  WriteStderr("[kvstore] fatal: " + error + "\n");
  return 2;
}

// Hands out the keys, opens the store, raises the log threshold in debug mode (only once the
// store is open) and serves until the listener fails.
int OpenStoreAndServe(std::shared_ptr<const config::Config> conf) {
  if (const kvstore::Status key = kvstore::util::SetAesKey(conf->crypto.aes_key); !key) {
    return Fatal("[crypto] aes_key: " + key.error().message());
  }
  kvstore::util::SetJwtKey(conf->crypto.jwt_secret);

  kvstore::Result<std::unique_ptr<kvstore::dao::Dao>> dao = kvstore::dao::New(conf);
  if (!dao) return Fatal(dao.error().message());

  if (conf->debug) kvstore::log::SetThreshold(kvstore::log::Level::kDebug);
  kvstore::server::StartServer(**dao, *conf);
  // The listener failed (already logged): a supervisor must see a failure, not a clean stop.
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The HTTP layer's mode variable is read once, at start; a value it does not know stops the
  // process before anything is loaded.
  if (const auto mode = kvstore::http::ModeFromEnvironment(); !mode) {
    return Fatal(mode.error().message());
  }
  const auto conf_path = config::ParseCommandLine(argc, argv);
  if (!conf_path) {
    WriteStderr(conf_path.error().message);
    return conf_path.error().status;
  }
  kvstore::Result<config::Config> conf = config::New(*conf_path);
  if (!conf) return Fatal(conf.error().message());
  if (const kvstore::Status keys = config::CheckCryptoKeys(conf->crypto); !keys) {
    return Fatal(keys.error().message());
  }
  if (const kvstore::Status settings = config::CheckOperatorSettings(*conf); !settings) {
    return Fatal(settings.error().message());
  }
  if (conf->log.format == "json") kvstore::log::UseJsonFormat();
  return OpenStoreAndServe(std::make_shared<const config::Config>(std::move(*conf)));
}
