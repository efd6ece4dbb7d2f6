#pragma once

#include <expected>
#include <optional>
#include <string>

namespace kvstore::config {

inline constexpr char kDefaultConfigPath[] = "config.toml";

// How the process ends when the command line does not lead to start-up: the text to write to
// standard error as it is, and the exit status (0 after a help request, 2 after an error). After
// a version request (`version` true) the caller prints the version on standard output instead.
struct CommandLineExit {
  int status;
  std::string message;
  bool version = false;
};

// What the command line asks for: the service under `config_path`, or, with `rekey_from`, the
// maintenance command that re-encrypts the stored values from that file's aes_key to
// `config_path`'s (`rekey_check`: only check them under the old key).
struct CommandLine {
  std::string config_path = kDefaultConfigPath;
  std::optional<std::string> rekey_from;
  bool rekey_check = false;
};

// Reads the options `-c <path>`, `-rekey-from <path>` and `-rekey-check` from the arguments
// after argv[0], with the rules of Go's flag package: one or two dashes, a value in the next
// argument or after `=` (a boolean takes one only after `=`), parsing stops at `--` or at the
// first argument that is not an option, `-h` / `-help` ask for the usage text, `-version` for
// the version, anything else is an error. `-rekey-check` without `-rekey-from` is an error.
std::expected<CommandLine, CommandLineExit> ParseCommandLine(int argc, const char* const* argv);

}  // namespace kvstore::config
