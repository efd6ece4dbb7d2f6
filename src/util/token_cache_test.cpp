/*
 * Fills one cache to its entry bound, then to its byte bound, and checks which tokens survive.
 */
#include "util/token_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace kvstore::util {
namespace {

TEST(VerifiedTokenCacheTest, KeepsTheMostRecentlyUsedWithinItsBounds) {
  VerifiedTokenCache cache;
  const auto token = [](std::size_t i) { return "token-" + std::to_string(i); };
  for (std::size_t i = 0; i < VerifiedTokenCache::kMaxEntries; ++i) {
    VerifiedToken claims;
    claims.uid = std::to_string(i);
    cache.Insert(token(i), std::move(claims));
  }
  ASSERT_NE(cache.Find(token(0)), nullptr);  // now the most recently used
  // One entry too many: token 1 is now the oldest, since the lookup moved token 0 to the front.
  cache.Insert(token(VerifiedTokenCache::kMaxEntries), {});
  EXPECT_EQ(cache.size(), VerifiedTokenCache::kMaxEntries);
  EXPECT_EQ(cache.Find(token(1)), nullptr);
  ASSERT_NE(cache.Find(token(0)), nullptr);
  EXPECT_EQ(cache.Find(token(0))->uid, "0");
  EXPECT_EQ(cache.Find("token-"), nullptr);
  EXPECT_EQ(cache.Find(token(0) + "x"), nullptr);

  // Bytes bound the cache too: large tokens push out old ones, and one beyond the bound stays out.
  const std::string large(VerifiedTokenCache::kMaxBytes / 4, 'x');
  // Each token has 262145 bytes, so four exceed the 1048576 allowed and at most three stay: 'a' is
  // gone, 'e' remains.
  for (char c : {'a', 'b', 'c', 'd', 'e'}) cache.Insert(large + c, {});
  EXPECT_EQ(cache.Find(large + 'a'), nullptr);
  EXPECT_NE(cache.Find(large + 'e'), nullptr);
  // The token alone fills the bound, and the entry's own size takes it over.
  cache.Insert(std::string(VerifiedTokenCache::kMaxBytes, 'y'), {});
  EXPECT_EQ(cache.Find(std::string(VerifiedTokenCache::kMaxBytes, 'y')), nullptr);
  cache.Clear();
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace kvstore::util
