#pragma once

#include <toml++/toml.h>

#include "base/result.h"
#include "config/config.h"

namespace kvstore::config {

// Fills a Config from a parsed document. Keys match a field by its TOML name exactly, else the
// first field equal under case folding; unknown keys and tables are ignored. When several keys
// of one table match the same field, the exact match wins, and among inexact matches the last
// one in the file; tables that match one record field are merged in that order. Every matched
// value must have its field's kind, else a "toml: ..." error naming the key.
Result<Config> Decode(const toml::table& root);

}  // namespace kvstore::config
