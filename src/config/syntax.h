#pragma once

#include <toml++/toml.h>

#include <string_view>

#include "base/result.h"

namespace kvstore::config {

// Parses a TOML document and refuses dotted keys (`a.b = 1`), which the configuration format
// does not allow. A syntax error reads "Near line %d (last key parsed '%s'): %s": the line of
// the fault, the path of the last key or table header read before it, and what is wrong.
Result<toml::table> ParseToml(std::string_view text);

}  // namespace kvstore::config
