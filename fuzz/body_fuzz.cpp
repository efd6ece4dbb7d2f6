// The body decoder of set and del on any bytes; what it accepts, the answer encoder can encode.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto request = kvstore::model::DecodeUpdateKVRequest(body);
  if (request) (void)kvstore::model::EncodeKVResponse({.success = true, .value = request->value});
  return 0;
}
