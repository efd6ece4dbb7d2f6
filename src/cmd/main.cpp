#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "base/version.h"
#include "config/config.h"
#include "config/flags.h"
#include "dao/dao.h"
#include "http/mode.h"
#include "log/log.h"
#include "server/server.h"
#include "server/settings.h"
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
// store is open) and serves until a stop signal or a listener failure.
int OpenStoreAndServe(std::shared_ptr<const config::Config> conf, const std::string& conf_path) {
  kvstore::util::SetAesKey(conf->crypto.aes_key);
  kvstore::util::SetJwtKey(conf->crypto.jwt_secret);

  kvstore::Result<std::unique_ptr<kvstore::dao::Dao>> dao = kvstore::dao::New(conf);
  if (!dao) return Fatal(dao.error().message());
  if ((*dao)->causal_reads_ignored()) {
    kvstore::log::Error("causal_reads has no effect: the database server is not a Galera node");
  }

  if (conf->debug) kvstore::log::SetThreshold(kvstore::log::Level::kDebug);
  const kvstore::server::Served served =
      kvstore::server::StartServer(std::move(*dao), *conf, conf_path);
  if (served.work_left) {
    // A database call that outlasted its interruption still runs and holds what it uses: end
    // the process without destroying anything (the kernel closes its connection).
    std::fflush(nullptr);
    std::_Exit(0);
  }
  // A listener that failed (already logged): a supervisor must see a failure, not a clean stop.
  return served.listener_failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed terminal or a reader that went away must not end the service; the server reloads
  // on SIGHUP once it serves.
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  // The HTTP layer's mode variable is read once, at start; a value it does not know stops the
  // process before anything is loaded.
  if (const auto mode = kvstore::http::ModeFromEnvironment(); !mode) {
    return Fatal(mode.error().message());
  }
  const auto conf_path = config::ParseCommandLine(argc, argv);
  if (!conf_path) {
    if (conf_path.error().version) {
      std::printf("kvstore %s\n", kvstore::VersionText().c_str());
      return 0;
    }
    WriteStderr(conf_path.error().message);
    return conf_path.error().status;
  }
  kvstore::Result<config::Config> conf = config::New(*conf_path);
  if (!conf) return Fatal(conf.error().message());
  if (const kvstore::Status settings = kvstore::server::CheckSettings(*conf); !settings) {
    return Fatal(settings.error().message());
  }
  if (conf->log.format == "json") kvstore::log::UseJsonFormat();
  return OpenStoreAndServe(std::make_shared<const config::Config>(std::move(*conf)), *conf_path);
}
