#include "http/request_arena.h"

#include <functional>
#include <new>

namespace kvstore::http {

void* RequestArena::Allocate(std::size_t bytes, std::size_t alignment) {
  if (!block_) block_ = std::make_unique<std::byte[]>(kBlockBytes);
  const std::size_t start = (used_ + alignment - 1) / alignment * alignment;
  if (alignment <= alignof(std::max_align_t) && start <= kBlockBytes &&
      bytes <= kBlockBytes - start) {
    used_ = start + bytes;
    return block_.get() + start;
  }
  return ::operator new(bytes, std::align_val_t(alignment));
}

void RequestArena::Deallocate(void* p, std::size_t bytes, std::size_t alignment) {
  const auto* byte = static_cast<const std::byte*>(p);
  const std::less<const std::byte*> before;
  if (block_ && !before(byte, block_.get()) && before(byte, block_.get() + kBlockBytes)) return;
  ::operator delete(p, bytes, std::align_val_t(alignment));
}

}  // namespace kvstore::http
