#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kvstore::model {

using Timestamp = std::chrono::sys_time<std::chrono::milliseconds>;

// One row of the table `kv_storage`. `value` holds the Base64 ciphertext of the user's value, or
// the empty text after a clear.
struct KVStorage {
  std::int64_t id = 0;  // assigned by the server; 0 in a record never stored
  std::string uid;
  std::string key;
  std::string value;
  std::string platform;
  std::string platform_id;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
  std::optional<Timestamp> deleted_at;  // soft-deletion mark; a marked row is invisible to reads
};

}  // namespace kvstore::model
