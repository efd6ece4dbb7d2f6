/*
 * Turns argv into a CommandLine, or into a CommandLineExit when the process should print something
 * and stop. A single loop from left to right strips the dashes, splits off a value after `=` and
 * matches the name; a help or version request or the first fault returns at once. A repeated
 * option overwrites the earlier one. The dependency between the two rekey options is checked after
 * the loop, so they may come in either order.
 */
#include "config/flags.h"

#include <string_view>

namespace kvstore::config {

namespace {

// Go's %q for the texts that can reach it here: quotes and backslashes escaped.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// The options in the order Go's flag package prints them, by name.
std::string Usage(std::string_view program) {
  return "Usage of " + std::string(program) + ":\n  -c string\n    \tconfig file path (default " +
         Quoted(kDefaultConfigPath) +
         ")\n"
         "  -rekey-check\n"
         "    \twith -rekey-from: change nothing, only check that every stored value decrypts "
         "under the old key\n"
         "  -rekey-from string\n"
         "    \tre-encrypt every stored value from this config file's aes_key to the -c file's, "
         "then exit (stop every instance first)\n";
}

// Go's strconv.ParseBool.
std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

}  // namespace

std::expected<CommandLine, CommandLineExit> ParseCommandLine(int argc, const char* const* argv) {
  // With argc 0, argv[0] is a null pointer, which a string_view cannot be built from.
  const std::string_view program = argc > 0 ? argv[0] : "";
  auto failed = [&](std::string message) {
    return std::unexpected(CommandLineExit{2, message + "\n" + Usage(program)});
  };
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A lone "-" is too short to be an option and ends parsing, as "serve" would.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failed("bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    bool has_value = false;
    // Only the first `=` splits: "c=a=b" gives the name "c" and the value "a=b".
    if (const std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      has_value = true;
    }
    if (name == "rekey-check") {
      const std::optional<bool> on = has_value ? ParseBool(value) : true;
      if (!on) {
        return failed("invalid boolean value " + Quoted(value) + " for -rekey-check: parse error");
      }
      line.rekey_check = *on;
      continue;
    }
    if (name != "c" && name != "rekey-from") {
      if (name == "h" || name == "help") return std::unexpected(CommandLineExit{0, Usage(program)});
      if (name == "version") return std::unexpected(CommandLineExit{0, "", true});
      return failed("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      if (i + 1 >= argc) return failed("flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like, so "-c -h" sets the path to "-h"; the
      // increment keeps the loop from reading it again as an option.
      value = argv[++i];
    }
    if (name == "c") {
      line.config_path = value;
    } else {
      line.rekey_from = std::string(value);
    }
  }
  if (line.rekey_check && !line.rekey_from) {
    return failed("flag -rekey-check needs -rekey-from");
  }
  return line;
}

}  // namespace kvstore::config
