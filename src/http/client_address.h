#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kvstore::http {

class RequestContext;

// Which peers are believed when they name the client in X-Forwarded-For / X-Real-IP. Built once
// before serving, read-only afterwards.
class ClientAddress {
 public:
  // Entries are IP addresses or CIDR ranges; an entry that is neither is an error naming it.
  static Result<ClientAddress> Parse(const std::vector<std::string>& trusted_proxies);

  // True when every IPv4 or every IPv6 peer is trusted (0.0.0.0/0 or ::/0).
  bool TrustsAll() const;
  // True when no peer is trusted: the forwarding headers need not be looked up.
  bool TrustsNone() const { return ranges_.empty(); }

  // The client address for the access log. `remote` is the peer IP as text. Only a trusted peer's
  // headers are read: X-Forwarded-For, then X-Real-IP, each walked from the last entry to the first
  // and yielding the first untrusted entry (or the first entry when all are trusted); an entry that
  // is no IP makes the header unusable. Otherwise the remote address; empty when that is no IP.
  std::string Resolve(std::string_view remote, std::string_view forwarded_for,
                      std::string_view real_ip) const;
  // Resolve over `c`'s peer and headers (the headers are not looked up when no peer is trusted).
  std::string Of(const RequestContext& c) const;

 private:
  struct Range {
    bool v4 = false;
    std::array<std::uint8_t, 16> bytes{};
    int prefix = 0;
  };
  bool Trusted(std::string_view ip) const;

  std::vector<Range> ranges_;
};

}  // namespace kvstore::http
