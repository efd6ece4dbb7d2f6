// Both Base64 decoders on any bytes, and the standard alphabet's round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)kvstore::util::Base64Decode(bytes);
  (void)kvstore::util::Base64UrlDecode(bytes);
  const auto back = kvstore::util::Base64Decode(kvstore::util::Base64Encode(bytes));
  if (!back || *back != bytes) std::abort();
  return 0;
}
