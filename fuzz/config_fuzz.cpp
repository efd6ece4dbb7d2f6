// The configuration loader on any bytes: a syntax or kind error is returned, never raised.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kvstore::config::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
