/*
 * Checks the arena by comparing the addresses it hands out, then by running Beast's parser on it.
 * The address tests cover alignment, overlap, reuse after Reset and the split between block and
 * heap. The parser test sends small and large requests through one arena in turn.
 */
#include "http/request_arena.h"

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

namespace kvstore::http {
namespace {

namespace bhttp = boost::beast::http;

bool Aligned(const void* p, std::size_t alignment) {
  return reinterpret_cast<std::uintptr_t>(p) % alignment == 0;
}

TEST(RequestArenaTest, HandsOutAlignedDisjointPiecesAndReusesThemAfterReset) {
  RequestArena arena;
  // Three bytes leave the block at an odd offset, so the next piece needs padding to reach its
  // 16-byte alignment.
  char* first = static_cast<char*>(arena.Allocate(3, 1));
  void* second = arena.Allocate(16, 16);
  void* third = arena.Allocate(8, 8);
  EXPECT_TRUE(Aligned(second, 16));
  EXPECT_TRUE(Aligned(third, 8));
  EXPECT_GE(static_cast<char*>(second), first + 3);
  EXPECT_GE(static_cast<char*>(third), static_cast<char*>(second) + 16);
  arena.Reset();
  EXPECT_EQ(arena.Allocate(3, 1), first);
}

TEST(RequestArenaTest, WhatDoesNotFitComesFromTheHeapAndIsGivenBack) {
  RequestArena arena;
  void* big = arena.Allocate(RequestArena::kBlockBytes + 1, 8);
  void* filler = arena.Allocate(RequestArena::kBlockBytes - 8, 8);
  void* over = arena.Allocate(16, 8);  // 8 bytes left in the block
  // The filler takes 1016 of the 1024 bytes. The 16-byte piece goes to the heap and must leave the
  // block's offset alone, so these 8 bytes still fit at 1016.
  void* last = arena.Allocate(8, 8);   // exactly the rest
  EXPECT_EQ(static_cast<char*>(last), static_cast<char*>(filler) + RequestArena::kBlockBytes - 8);
  // The sanitizer build reports a heap piece that is not freed, or a block piece that is.
  arena.Deallocate(big, RequestArena::kBlockBytes + 1, 8);
  arena.Deallocate(over, 16, 8);
  arena.Deallocate(filler, RequestArena::kBlockBytes - 8, 8);
}

TEST(RequestArenaTest, BeastParsesHeadersLargerThanTheBlockRequestAfterRequest) {
  using Parser = bhttp::request_parser<bhttp::string_body, ArenaAllocator<char>>;
  RequestArena arena;
  // Sixty fields make 1300 bytes of header lines, more than the block's 1024; the 3 after them
  // show that the block serves again.
  for (const int fields : {2, 60, 3}) {
    std::string request = "GET /x HTTP/1.1\r\n";
    for (int i = 0; i < fields; ++i) {
      request += "X-Field-" + std::to_string(i) + ": value-" + std::to_string(i) + "\r\n";
    }
    request += "\r\n";
    // Allowed here because the previous round's parser, which held pieces of the block, was
    // destroyed at the end of the loop body.
    arena.Reset();
    Parser parser(std::piecewise_construct, std::make_tuple(),
                  std::make_tuple(ArenaAllocator<char>(arena)));
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(request), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(parser.is_done());
    int seen = 0;
    for (const auto& field : parser.get()) {
      EXPECT_EQ(field.name_string(), "X-Field-" + std::to_string(seen));
      EXPECT_EQ(field.value(), "value-" + std::to_string(seen));
      ++seen;
    }
    EXPECT_EQ(seen, fields);
  }
}

}  // namespace
}  // namespace kvstore::http
