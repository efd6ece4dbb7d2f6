/*
 * Checks that arena copies survive later ones and that Reset rewinds to a kept first block.
 */
#include "http1/request_arena.h"

#include <string>

#include <gtest/gtest.h>

namespace kvstore::http1 {
namespace {

TEST(RequestArenaTest, CopiesStayPutWhileLaterOnesTakeNewBlocks) {
  RequestArena arena;
  const std::string small = "Host";
  const std::string large(RequestArena::kBlockBytes * 3, 'x');
  const std::string_view first = arena.Copy(small);
  const std::string_view big = arena.Copy(large);
  // The large copy filled a block made to its exact size, so even these five bytes need a third
  // block.
  const std::string_view after = arena.Copy("value");
  EXPECT_EQ(first, small);
  EXPECT_NE(first.data(), small.data());
  EXPECT_EQ(big, large);
  EXPECT_EQ(after, "value");
  EXPECT_TRUE(arena.Copy("").empty());
}

TEST(RequestArenaTest, ResetReusesTheFirstBlock) {
  RequestArena arena;
  const char* first = arena.Copy("GET").data();
  // Three bytes are already used, so a full block's worth opens a second block for Reset to drop.
  arena.Copy(std::string(RequestArena::kBlockBytes, 'y'));
  arena.Reset();
  // An equal address shows that the first block itself was kept.
  EXPECT_EQ(arena.Copy("PUT").data(), first);
  // A first piece larger than a block is not kept as the reused block.
  RequestArena other;
  other.Copy(std::string(RequestArena::kBlockBytes + 1, 'z'));
  other.Reset();
  EXPECT_EQ(other.Copy("abc"), "abc");
}

}  // namespace
}  // namespace kvstore::http1
