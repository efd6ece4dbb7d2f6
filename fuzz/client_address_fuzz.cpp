// Trusted-proxy parsing and the client address the access log shows. Input lines: the remote
// address, X-Forwarded-For, X-Real-IP, then one trusted-proxy entry per line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/client_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  lines.resize(std::max<std::size_t>(lines.size(), 3));
  const std::vector<std::string> proxies(lines.begin() + 3, lines.end());
  const auto address = kvstore::http::ClientAddress::Parse(proxies);
  if (!address) return 0;
  (void)address->TrustsAll();
  (void)address->Resolve(lines[0], lines[1], lines[2]);
  return 0;
}
