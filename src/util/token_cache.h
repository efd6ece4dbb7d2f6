#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kvstore::util {

// What a verified token says, as far as later requests with the same token need it.
struct VerifiedToken {
  std::string uid;
  std::string platform;
  std::string platform_id;
  double exp = 0;
  std::optional<double> nbf;
};

// Verified tokens of one thread, keyed by the whole token, the least recently used dropped
// beyond kMaxEntries entries or kMaxBytes of tokens and texts. Tokens are compared in constant
// time, so that a cached token's bytes cannot be learnt from the time a near miss takes. Not
// thread-safe: each I/O thread keeps its own.
class VerifiedTokenCache {
 public:
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::size_t kMaxBytes = std::size_t{1} << 20;

  // The entry of `token`, made the most recently used; null when there is none.
  const VerifiedToken* Find(std::string_view token);
  void Insert(std::string_view token, VerifiedToken claims);
  void Clear();
  std::size_t size() const { return lru_.size(); }

 private:
  struct Entry {
    std::size_t hash;
    std::string token;
    VerifiedToken claims;
    std::size_t bytes;
  };
  void Erase(std::list<Entry>::iterator entry);

  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::size_t, std::list<Entry>::iterator> by_hash_;
  std::size_t bytes_ = 0;
};

}  // namespace kvstore::util
