#include "http/request_arena.h"

#include <algorithm>
#include <cstring>

namespace kvstore::http {
namespace {

// Blocks of the usual size given back by the arenas of this thread, for its next requests. As
// many as requests in progress at once on one thread would need, not more.
constexpr std::size_t kSpareBlocks = 256;
thread_local std::vector<std::unique_ptr<char[]>> spare_blocks;

std::unique_ptr<char[]> NewBlock(std::size_t size) {
  if (size == RequestArena::kBlockBytes && !spare_blocks.empty()) {
    std::unique_ptr<char[]> block = std::move(spare_blocks.back());
    spare_blocks.pop_back();
    return block;
  }
  return std::make_unique_for_overwrite<char[]>(size);
}

}  // namespace

std::string_view RequestArena::Copy(std::string_view text) {
  if (text.empty()) return {};
  if (blocks_.empty() || blocks_.back().size - used_ < text.size()) {
    const std::size_t size = std::max(kBlockBytes, text.size());
    blocks_.push_back({NewBlock(size), size});
    used_ = 0;
  }
  char* out = blocks_.back().bytes.get() + used_;
  std::memcpy(out, text.data(), text.size());
  used_ += text.size();
  return {out, text.size()};
}

void RequestArena::Reset() {
  // Only a block of the usual size is kept: one made for a single large piece goes too.
  if (!blocks_.empty() && blocks_.front().size != kBlockBytes) blocks_.clear();
  if (blocks_.size() > 1) blocks_.resize(1);
  used_ = 0;
}

void RequestArena::Release() {
  Reset();
  if (!blocks_.empty() && spare_blocks.size() < kSpareBlocks) {
    spare_blocks.push_back(std::move(blocks_.front().bytes));
  }
  blocks_.clear();
}

}  // namespace kvstore::http
