#include "config/syntax.h"

#include <string>
#include <vector>

namespace kvstore::config {

namespace {

std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// "a . "b.c"" -> a.b.c: the parts of a key or table name, unquoted, joined by dots.
std::string NormalisedKey(std::string_view key) {
  std::string out;
  std::string part;
  char quote = 0;
  for (char c : key) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        part += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '.') {
      out += (out.empty() ? "" : ".") + std::string(Trim(part));
      part.clear();
    } else {
      part += c;
    }
  }
  return out + (out.empty() ? "" : ".") + std::string(Trim(part));
}

// The text before the first `=` outside quotes, or nothing when the line holds no key.
std::string_view KeyOf(std::string_view line) {
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '=') {
      return Trim(line.substr(0, i));
    } else if (c == '#') {
      break;
    }
  }
  return {};
}

bool OpensOrClosesMultiline(std::string_view line) {
  std::size_t count = 0;
  for (std::string_view delimiter : {"\"\"\"", "'''"}) {
    for (std::size_t at = line.find(delimiter); at != std::string_view::npos;
         at = line.find(delimiter, at + 3)) {
      ++count;
    }
  }
  return count % 2 == 1;
}

// The path of the last key or table header on lines 1..`line`, read line by line. It is an
// approximation for the error text, so it only has to be right for ordinary files.
std::string LastKeyPath(std::string_view text, std::size_t line) {
  std::string table;
  std::string key;
  bool in_multiline = false;
  for (std::size_t number = 1; number <= line && !text.empty(); ++number) {
    const std::size_t end = text.find('\n');
    const std::string_view current = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (in_multiline) {
      in_multiline = !OpensOrClosesMultiline(current);
      continue;
    }
    if (current.starts_with('[')) {
      std::string_view name = current.substr(current.starts_with("[[") ? 2 : 1);
      name = name.substr(0, name.find(']'));
      table = NormalisedKey(name);
      key.clear();
    } else if (const std::string_view found = KeyOf(current); !found.empty()) {
      key = NormalisedKey(found);
      in_multiline = OpensOrClosesMultiline(current);
    }
  }
  if (key.empty()) return table;
  return table.empty() ? key : table + "." + key;
}

// The literal toml++ quotes in its range error, with the sign it leaves out taken from the
// source line.
std::string OutOfRangeLiteral(std::string_view description, std::string_view source_line) {
  const std::size_t open = description.find('\'');
  const std::size_t close = description.find('\'', open + 1);
  if (open == std::string_view::npos || close == std::string_view::npos) return {};
  const std::string_view digits = description.substr(open + 1, close - open - 1);
  const std::size_t at = source_line.find(digits);
  if (at != std::string_view::npos && at > 0 &&
      (source_line[at - 1] == '-' || source_line[at - 1] == '+')) {
    return source_line[at - 1] + std::string(digits);
  }
  return std::string(digits);
}

std::string_view Line(std::string_view text, std::size_t line) {
  for (std::size_t number = 1; number < line; ++number) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return {};
    text = text.substr(end + 1);
  }
  return text.substr(0, text.find('\n'));
}

std::string NearLine(std::size_t line, std::string_view last_key, std::string_view what) {
  return "Near line " + std::to_string(line) + " (last key parsed '" + std::string(last_key) +
         "'): " + std::string(what);
}

std::string SyntaxError(std::string_view text, const toml::parse_error& error) {
  const std::size_t line = error.source().begin.line;
  const std::string last_key = LastKeyPath(text, line);
  const std::string_view description = error.description();
  // The two faults operators meet most often get the wording of the format's reference parser.
  if (description.find("cannot redefine existing") != std::string_view::npos) {
    return NearLine(line, last_key, "Key '" + last_key + "' has already been defined.");
  }
  if (description.find("is not representable in 64 bits") != std::string_view::npos) {
    return NearLine(line, last_key,
                    "Integer '" + OutOfRangeLiteral(description, Line(text, line)) +
                        "' is out of the range of 64-bit signed integers.");
  }
  return NearLine(line, last_key, description);
}

bool SameStart(const toml::source_region& a, const toml::source_region& b) {
  return a.begin.line == b.begin.line && a.begin.column == b.begin.column;
}

// toml++ accepts dotted keys and gives each table it creates for one the source region of its
// key, while a table from a header starts at the `[` and an inline table at the `{`.
Status RefuseDottedKeys(const toml::table& table, const std::string& path);

Status RefuseDottedKeysIn(const toml::node& node, const std::string& path) {
  if (const toml::table* table = node.as_table()) return RefuseDottedKeys(*table, path);
  if (const toml::array* array = node.as_array()) {
    for (const toml::node& element : *array) {
      if (Status status = RefuseDottedKeysIn(element, path); !status) return status;
    }
  }
  return {};
}

Status RefuseDottedKeys(const toml::table& table, const std::string& path) {
  for (auto&& [key, node] : table) {
    const std::string key_path =
        path.empty() ? std::string(key.str()) : path + "." + std::string(key.str());
    const toml::table* child = node.as_table();
    if (child != nullptr && !child->is_inline() && SameStart(key.source(), node.source())) {
      return Fail(NearLine(key.source().begin.line, key_path, "bare keys cannot contain '.'"));
    }
    if (Status status = RefuseDottedKeysIn(node, key_path); !status) return status;
  }
  return {};
}

}  // namespace

Result<toml::table> ParseToml(std::string_view text) {
  toml::table table;
  // The packaged toml++ library is built to throw; the exception ends here.
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return Fail(SyntaxError(text, error));
  }
  if (Status status = RefuseDottedKeys(table, ""); !status) {
    return std::unexpected(status.error());
  }
  return table;
}

}  // namespace kvstore::config
