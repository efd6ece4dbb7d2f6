#pragma once

#include <expected>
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

// Reads the one option `-c <path>` (also `--c`, `-c=<path>`) from the arguments after argv[0],
// with the rules of Go's flag package: parsing stops at `--` or at the first argument that is
// not an option, `-h` / `-help` ask for the usage text, `-version` for the version, anything
// else is an error. Yields the
// configuration path ("config.toml" when no -c is given).
std::expected<std::string, CommandLineExit> ParseCommandLine(int argc, const char* const* argv);

}  // namespace kvstore::config
