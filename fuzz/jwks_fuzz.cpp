// The key set reader on any bytes: the JSON of the set and of each key, Base64url members, and
// OpenSSL's import of what they decode to.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/jwks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kvstore::util::ReadJwks(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
