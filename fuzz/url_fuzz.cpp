// Request-target splitting, percent decoding, path cleaning and escaping, and query lookup.
// Input: a target, then optionally a line end and a query parameter name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvstore::http;
  std::string_view target(reinterpret_cast<const char*>(data), size);
  std::string_view name = "key";
  if (const std::size_t end = target.find('\n'); end != std::string_view::npos) {
    name = target.substr(end + 1);
    target = target.substr(0, end);
  }
  std::string path;
  std::string_view query;
  if (ParseTarget(target, path, query)) (void)QueryValue(query, name);
  const std::string cleaned = CleanPath(path);
  if (CleanPath(cleaned) != cleaned) std::abort();
  // An escaped path decodes to itself.
  std::string decoded;
  if (!Unescape(EscapePath(path), false, decoded) || decoded != path) std::abort();
  std::string unescaped;
  (void)Unescape(target, true, unescaped);
  return 0;
}
