// The origin form of the cross-origin list: whatever is taken has one canonical form, which is
// taken again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "http/origin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> canonical = kvstore::http::CanonicalOrigin(text);
  if (canonical && kvstore::http::CanonicalOrigin(*canonical) != canonical) std::abort();
  return 0;
}
