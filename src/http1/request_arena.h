#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace kvstore::http1 {

// The text of one request's head (method, target, header field names and values), copied from the
// read buffer so that it stays put while the body is read. An arena is reset at the start of each
// request: a head of usual size fits the first block, which is kept, so parsing it allocates
// nothing. Larger heads take further blocks, given back at Reset. No piece
// has a size limit of its own; the parser's header limit bounds the whole.
class RequestArena {
 public:
  static constexpr std::size_t kBlockBytes = 4096;

  // A copy of `text` that stays valid until Reset.
  std::string_view Copy(std::string_view text);
  // Every view handed out so far must be unused by now.
  void Reset();

 private:
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
  };
  // The first block is the kept one; it is made on first use.
  std::vector<Block> blocks_;
  std::size_t used_ = 0;  // in blocks_.back()
};

}  // namespace kvstore::http1
