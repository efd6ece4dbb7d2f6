/*
 * Keeps a list of entries in order of use, an index from token hash to list position, and a
 * running byte total, all three changed together by Insert, Erase and Clear.
 */
#include "util/token_cache.h"

#include <openssl/crypto.h>

#include <functional>

namespace kvstore::util {
namespace {

std::size_t HashOf(std::string_view token) { return std::hash<std::string_view>()(token); }

// The sizes must match before CRYPTO_memcmp may read both buffers for the same length.
bool SameToken(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

const VerifiedToken* VerifiedTokenCache::Find(std::string_view token) {
  const auto found = by_hash_.find(HashOf(token));
  // The index knows only hashes, so a different token with the same hash counts as a miss.
  if (found == by_hash_.end() || !SameToken(found->second->token, token)) return nullptr;
  // Splicing moves the node without invalidating the iterator held in the index.
  lru_.splice(lru_.begin(), lru_, found->second);
  return &found->second->claims;
}

void VerifiedTokenCache::Insert(std::string_view token, VerifiedToken claims) {
  const std::size_t hash = HashOf(token);
  const std::size_t bytes = token.size() + claims.uid.size() + claims.platform.size() +
                            claims.platform_id.size() + sizeof(Entry);
  // Returns before anything is evicted, so an oversized token costs no other entry its place.
  if (bytes > kMaxBytes) return;
  // Another token of the same hash gives way.
  if (const auto found = by_hash_.find(hash); found != by_hash_.end()) Erase(found->second);
  while (!lru_.empty() && (lru_.size() >= kMaxEntries || bytes_ + bytes > kMaxBytes)) {
    Erase(std::prev(lru_.end()));
  }
  lru_.push_front({hash, std::string(token), std::move(claims), bytes});
  by_hash_.emplace(hash, lru_.begin());
  bytes_ += bytes;
}

void VerifiedTokenCache::Clear() {
  lru_.clear();
  by_hash_.clear();
  bytes_ = 0;
}

// The index goes first, because the hash is read from the list node.
void VerifiedTokenCache::Erase(std::list<Entry>::iterator entry) {
  bytes_ -= entry->bytes;
  by_hash_.erase(entry->hash);
  lru_.erase(entry);
}

}  // namespace kvstore::util
