#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "base/version.h"
#include "cmd/database_wait.h"
#include "config/config.h"
#include "config/flags.h"
#include "dao/dao.h"
#include "http/mode.h"
#include "log/log.h"
#include "rekey/rekey.h"
#include "server/server.h"
#include "server/settings.h"
#include "server/token_key_loader.h"

namespace {

namespace config = kvstore::config;

void WriteStderr(const std::string& text) { std::fputs(text.c_str(), stderr); }

// Start-up failures are no lines of the application log: no time, no level, the error text on
// the first line (one JSON object holding that text once the JSON layout is chosen), exit status 2.
int Fatal(const std::string& error) {
  kvstore::log::WriteUnformatted("[kvstore] fatal: " + error + "\n");
  return 2;
}

// Makes the keys, opens the store (waiting for the database as long as `database_wait` allows),
// raises the log threshold in debug mode (only once the store is open) and serves until a stop
// signal or a listener failure.
int OpenStoreAndServe(std::shared_ptr<const config::Config> conf, const std::string& conf_path,
                      std::chrono::seconds database_wait) {
  kvstore::Result<kvstore::server::LoadedTokenKeys> token_keys =
      kvstore::server::LoadTokenKeys(conf->crypto);
  if (!token_keys) return Fatal(token_keys.error().message());

  kvstore::Result<std::unique_ptr<kvstore::dao::Dao>> dao =
      kvstore::cmd::OpenDatabase(conf, database_wait);
  if (!dao) return Fatal(dao.error().message());
  if ((*dao)->causal_reads_ignored()) {
    kvstore::log::Error("causal_reads has no effect: the database server is not a Galera node");
  }

  if (conf->debug) kvstore::log::SetThreshold(kvstore::log::Level::kDebug);
  const kvstore::server::Served served =
      kvstore::server::StartServer(std::move(*dao), *conf, conf_path, std::move(*token_keys));
  if (served.work_left) {
    // A database call that outlasted its interruption still runs and holds what it uses: end
    // the process without destroying anything (the kernel closes its connection).
    std::fflush(nullptr);
    std::_Exit(0);
  }
  // A listener that failed (already logged): a supervisor must see a failure, not a clean stop.
  return served.listener_failed ? 1 : 0;
}

// The rekey command's two files, each loaded and checked as start-up loads and checks its one;
// an error names the file it is about.
kvstore::Result<config::Config> LoadChecked(const std::string& path) {
  kvstore::Result<config::Config> conf = config::New(path);
  if (!conf) return kvstore::Fail(path + ": " + conf.error().message());
  if (const kvstore::Status settings = kvstore::server::CheckSettings(*conf); !settings) {
    return kvstore::Fail(path + ": " + settings.error().message());
  }
  return conf;
}

// -rekey-from: runs instead of the service, with the -c file's log settings.
int Rekey(const config::CommandLine& line) {
  kvstore::Result<config::Config> new_conf = LoadChecked(line.config_path);
  if (!new_conf) return Fatal(new_conf.error().message());
  kvstore::Result<config::Config> old_conf = LoadChecked(*line.rekey_from);
  if (!old_conf) return Fatal(old_conf.error().message());
  if (new_conf->log.format == "json") kvstore::log::UseJsonFormat();
  if (new_conf->debug) kvstore::log::SetThreshold(kvstore::log::Level::kDebug);
  kvstore::Result<int> status = kvstore::rekey::Run(
      {.new_config = *new_conf, .old_config = *old_conf, .check_only = line.rekey_check});
  if (!status) return Fatal(status.error().message());
  return *status;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed terminal or a reader that went away must not end the service; once it serves,
  // SIGHUP reloads the token keys and the TLS certificate.
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  // The HTTP layer's mode variable is read once, at start, and so is the database wait; a value
  // that cannot be meant stops the process before anything is loaded.
  if (const auto mode = kvstore::http::ModeFromEnvironment(); !mode) {
    return Fatal(mode.error().message());
  }
  const kvstore::Result<std::chrono::seconds> database_wait =
      kvstore::cmd::DatabaseWaitFromEnvironment();
  if (!database_wait) return Fatal(database_wait.error().message());
  const auto line = config::ParseCommandLine(argc, argv);
  if (!line) {
    if (line.error().version) {
      std::printf("kvstore %s\n", kvstore::VersionText().c_str());
      return 0;
    }
    WriteStderr(line.error().message);
    return line.error().status;
  }
  if (line->rekey_from) return Rekey(*line);
  kvstore::Result<config::Config> conf = config::New(line->config_path);
  if (!conf) return Fatal(conf.error().message());
  // Before the check, so that its report is in the layout asked for: "json" is a valid format.
  if (conf->log.format == "json") kvstore::log::UseJsonFormat();
  if (const kvstore::Status settings = kvstore::server::CheckSettings(*conf); !settings) {
    return Fatal(settings.error().message());
  }
  return OpenStoreAndServe(std::make_shared<const config::Config>(std::move(*conf)),
                           line->config_path, *database_wait);
}
