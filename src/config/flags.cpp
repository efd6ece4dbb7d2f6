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

std::string Usage(std::string_view program) {
  return "Usage of " + std::string(program) + ":\n  -c string\n    \tconfig file path (default " +
         Quoted(kDefaultConfigPath) + ")\n";
}

}  // namespace

std::expected<std::string, CommandLineExit> ParseCommandLine(int argc, const char* const* argv) {
  const std::string_view program = argc > 0 ? argv[0] : "";
  auto failed = [&](std::string message) {
    return std::unexpected(CommandLineExit{2, message + "\n" + Usage(program)});
  };
  std::string path = kDefaultConfigPath;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failed("bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    bool has_value = false;
    if (const std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      has_value = true;
    }
    if (name != "c") {
      if (name == "h" || name == "help") return std::unexpected(CommandLineExit{0, Usage(program)});
      if (name == "version") return std::unexpected(CommandLineExit{0, "", true});
      return failed("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      if (i + 1 >= argc) return failed("flag needs an argument: -c");
      value = argv[++i];
    }
    path = value;
  }
  return path;
}

}  // namespace kvstore::config
