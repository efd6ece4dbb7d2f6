#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvstore::http1 {

// Response header fields in the order they were first set; names compare without regard to case.
// Clear keeps the field strings, so a connection that reuses its map answers without allocating.
class HeaderMap {
 public:
  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value of `name`.
  void Add(std::string_view name, std::string_view value);
  // The first value of `name`, or an empty view when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Clear() { size_ = 0; }

  using Field = std::pair<std::string, std::string>;
  std::span<const Field> Fields() const { return {fields_.data(), size_}; }

 private:
  std::vector<Field> fields_;  // the first size_ are in use
  std::size_t size_ = 0;
};

}  // namespace kvstore::http1
