#include "http1/request_arena.h"

#include <algorithm>
#include <cstring>

namespace kvstore::http1 {

std::string_view RequestArena::Copy(std::string_view text) {
  if (text.empty()) return {};
  if (blocks_.empty() || blocks_.back().size - used_ < text.size()) {
    const std::size_t size = std::max(kBlockBytes, text.size());
    blocks_.push_back({std::make_unique_for_overwrite<char[]>(size), size});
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

}  // namespace kvstore::http1
