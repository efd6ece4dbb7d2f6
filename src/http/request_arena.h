#pragma once

#include <cstddef>
#include <memory>

namespace kvstore::http {

// Memory for one request's header fields, handed out from a block the connection keeps and taken
// back whole when the next request starts, so that parsing a request of usual size allocates
// nothing. What does not fit the block comes from the heap and goes back to it one by one. The
// block is made on first use: a connection that never sends a request costs nothing here.
class RequestArena {
 public:
  static constexpr std::size_t kBlockBytes = 1024;

  void* Allocate(std::size_t bytes, std::size_t alignment);
  void Deallocate(void* p, std::size_t bytes, std::size_t alignment);
  // Everything handed out from the block must be unused by now.
  void Reset() { used_ = 0; }

 private:
  std::unique_ptr<std::byte[]> block_;
  std::size_t used_ = 0;
};

// The standard allocator interface over a RequestArena, for Beast's header fields.
template <class T>
class ArenaAllocator {
 public:
  using value_type = T;

  explicit ArenaAllocator(RequestArena& arena) noexcept : arena_(&arena) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena_(other.arena()) {}

  T* allocate(std::size_t n) {
    return static_cast<T*>(arena_->Allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { arena_->Deallocate(p, n * sizeof(T), alignof(T)); }

  RequestArena* arena() const noexcept { return arena_; }

  template <class U>
  bool operator==(const ArenaAllocator<U>& other) const noexcept {
    return arena_ == other.arena();
  }

 private:
  RequestArena* arena_;
};

}  // namespace kvstore::http
