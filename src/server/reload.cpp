/*
 * Rereads the configuration of a running service and puts it in use in two passes over the parts.
 * The first pass only collects what each Prepare returns; the second calls the collected apply
 * functions, so a failing part returns before any apply has run. Failures are tied to a setting by
 * parsing the start of the error's message, so the wording of those messages matters here.
 */
#include "server/reload.h"

#include <algorithm>
#include <iterator>

#include "log/log.h"
#include "server/settings.h"

namespace kvstore::server {
namespace {

// Every setting a reload takes, in the order of config.example.toml.
constexpr std::string_view kReloadedSettings[] = {
    "tls_certificate", "tls_key",    "jwt_secret",   "jwt_previous_secrets",
    "jwks_file",       "jwt_issuer", "jwt_audience",
};

// The index in kReloadedSettings, used as a sort key: "jwks_file" gives 4. A name missing from the
// table gives 7, one past the last index, and so sorts after the known ones.
std::size_t PlaceOf(std::string_view setting) {
  return static_cast<std::size_t>(
      std::find(std::begin(kReloadedSettings), std::end(kReloadedSettings), setting) -
      std::begin(kReloadedSettings));
}

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The setting an error begins with ("[crypto] jwks_file: ..." names "[crypto] jwks_file"); the
// configuration file itself for an error that names none.
std::string SettingOf(std::string_view error, const std::string& path) {
  const std::size_t table_end = error.find("] ");
  if (!error.starts_with('[') || table_end == std::string_view::npos) return path;
  // For "[crypto] jwt_previous_secrets[2] is empty", table_end is 7 and the key starts at 9; the
  // scan stops at the second '[', which leaves "[crypto] jwt_previous_secrets".
  std::size_t key_end = table_end + 2;
  while (key_end < error.size() && IsKeyChar(error[key_end])) ++key_end;
  if (key_end == table_end + 2) return path;
  return std::string(error.substr(0, key_end));
}

void Failed(const std::string& setting, const Error& error) {
  log::Error("reload failed", {{"setting", setting}, {"error", error.message()}});
}

}  // namespace

void Reload(const std::string& path, const std::vector<std::unique_ptr<ReloadablePart>>& parts) {
  Result<config::Config> next = config::New(path);
  if (!next) return Failed(path, next.error());
  if (Status checked = CheckSettings(*next); !checked) {
    return Failed(SettingOf(checked.error().message(), path), checked.error());
  }
  std::vector<ReloadablePart::Prepared> prepared;
  for (const std::unique_ptr<ReloadablePart>& part : parts) {
    Result<ReloadablePart::Prepared> one = part->Prepare(*next);
    if (!one) return Failed(SettingOf(one.error().message(), path), one.error());
    prepared.push_back(std::move(*one));
  }
  std::vector<std::string_view> changed;
  for (ReloadablePart::Prepared& one : prepared) {
    // Calling an empty std::function throws, and a part with nothing changed leaves apply empty.
    if (one.apply) one.apply();
    changed.insert(changed.end(), one.changed.begin(), one.changed.end());
  }
  std::sort(changed.begin(), changed.end(),
            [](std::string_view a, std::string_view b) { return PlaceOf(a) < PlaceOf(b); });
  std::string names;
  for (std::string_view name : changed) {
    if (!names.empty()) names += ',';
    names += name;
  }
  // Logged even when no setting changed; `changed` is then an empty string.
  log::Info("reloaded", {{"changed", names}});
}

}  // namespace kvstore::server
