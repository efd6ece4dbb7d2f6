/*
 * Decides which address to report for a client that may sit behind proxies. Parse turns the
 * configured entries into binary ranges, and one bad entry fails the whole list. Resolve consults
 * the forwarding headers only when the peer itself falls in a range, and otherwise reports the
 * peer. Configured entries, peers and header items all pass through ParseIp, so they compare in
 * one form.
 */
#include "http/client_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <optional>

#include "http/request_context.h"

namespace kvstore::http {
namespace {

struct Ip {
  bool v4 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four bytes
};

// IPv4-mapped IPv6 addresses count as IPv4, so a v4 range matches them.
std::optional<Ip> ParseIp(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise, so the text is copied; the
  // length check leaves room for the terminator.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buffer[INET6_ADDRSTRLEN];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  Ip ip;
  if (inet_pton(AF_INET, buffer, ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, buffer, ip.bytes.data()) != 1) return std::nullopt;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
    std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
    std::memset(ip.bytes.data() + 4, 0, 12);
    ip.v4 = true;
  }
  return ip;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<ClientAddress> ClientAddress::Parse(const std::vector<std::string>& trusted_proxies) {
  ClientAddress result;
  for (const std::string& entry : trusted_proxies) {
    const std::size_t slash = entry.find('/');
    const std::optional<Ip> ip = ParseIp(std::string_view(entry).substr(0, slash));
    if (!ip) return Fail("invalid trusted proxy: " + entry);
    // The family sets the longest prefix. A mapped IPv6 entry has already become IPv4 here, so its
    // prefix counts IPv4 bits and anything above 32 is rejected.
    Range range{.v4 = ip->v4, .bytes = ip->bytes, .prefix = ip->v4 ? 32 : 128};
    if (slash != std::string::npos) {
      const char* first = entry.data() + slash + 1;
      const char* last = entry.data() + entry.size();
      int prefix = -1;
      const auto parsed = std::from_chars(first, last, prefix);
      // Requires digits up to the end of the entry. A number too large for int leaves prefix at
      // -1, which the range check catches.
      if (first == last || parsed.ptr != last || prefix < 0 || prefix > range.prefix) {
        return Fail("invalid trusted proxy: " + entry);
      }
      range.prefix = prefix;
    }
    result.ranges_.push_back(range);
  }
  return result;
}

bool ClientAddress::TrustsAll() const {
  for (const Range& range : ranges_) {
    if (range.prefix == 0) return true;
  }
  return false;
}

bool ClientAddress::Trusted(std::string_view text) const {
  const std::optional<Ip> ip = ParseIp(text);
  if (!ip) return false;
  for (const Range& range : ranges_) {
    if (range.v4 != ip->v4) continue;
    // Whole bytes are compared first, then the leftover bits: /25 gives 3 bytes and 1 bit, with
    // mask 0x80. A zero prefix compares nothing and matches its entire family.
    const int whole = range.prefix / 8;
    const int rest = range.prefix % 8;
    if (std::memcmp(range.bytes.data(), ip->bytes.data(), static_cast<std::size_t>(whole)) != 0) {
      continue;
    }
    // With a full-length IPv6 prefix, whole is 16, one past the array, so the byte at that index
    // may be read only when bits are left over.
    if (rest != 0) {
      const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
      if ((range.bytes[whole] & mask) != (ip->bytes[whole] & mask)) continue;
    }
    return true;
  }
  return false;
}

std::string ClientAddress::Resolve(std::string_view remote, std::string_view forwarded_for,
                                   std::string_view real_ip) const {
  if (!ParseIp(remote)) return {};
  if (!ranges_.empty() && Trusted(remote)) {
    for (std::string_view header : {forwarded_for, real_ip}) {
      if (header.empty()) continue;
      std::vector<std::string_view> items;
      for (std::size_t start = 0;;) {
        const std::size_t comma = header.find(',', start);
        // After the last comma the count is huge, and substr cuts it to the end of the header.
        items.push_back(Trim(header.substr(start, comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      for (std::size_t i = items.size(); i-- > 0;) {
        // An empty item, as between two commas, also ends the walk and moves on to the next
        // header.
        if (!ParseIp(items[i])) break;
        if (i == 0 || !Trusted(items[i])) return std::string(items[i]);
      }
    }
  }
  return std::string(remote);
}

std::string ClientAddress::Of(const RequestContext& c) const {
  if (TrustsNone()) return Resolve(c.RemoteAddress(), {}, {});
  return Resolve(c.RemoteAddress(), c.Header("X-Forwarded-For"), c.Header("X-Real-IP"));
}

}  // namespace kvstore::http
