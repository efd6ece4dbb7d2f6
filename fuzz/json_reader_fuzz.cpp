// The JSON reader on any bytes, as a whole document and as a stream's first value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "text/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto whole = kvstore::text::ReadJson(text, kvstore::text::JsonRest::kWhiteSpaceOnly);
  const auto first = kvstore::text::ReadJson(text, kvstore::text::JsonRest::kIgnored);
  // A whole document is also a stream whose first value is that document.
  if (whole && (!first || first->members.size() != whole->members.size())) std::abort();
  return 0;
}
