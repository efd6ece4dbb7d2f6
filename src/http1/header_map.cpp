/*
 * Keeps the fields in a vector whose strings outlive Clear: Add overwrites the slot at size_ and
 * grows the vector only when every slot is in use. Lookups scan just the first size_ slots, so
 * leftovers behind them stay hidden.
 */
#include "http1/header_map.h"

#include <algorithm>

#include "text/ascii.h"

namespace kvstore::http1 {

void HeaderMap::Set(std::string_view name, std::string_view value) {
  const auto end = fields_.begin() + static_cast<std::ptrdiff_t>(size_);
  const auto it = std::find_if(fields_.begin(), end,
                               [name](const Field& f) { return text::EqualFold(f.first, name); });
  if (it == end) {
    Add(name, value);
    return;
  }
  it->second.assign(value);
  // Later values of the same name go; the strings move behind size_ for reuse.
  const auto kept = std::stable_partition(
      std::next(it), end, [name](const Field& f) { return !text::EqualFold(f.first, name); });
  // With fields A, B, a in use, setting A leaves A, B in front and lowers size_ from 3 to 2.
  size_ = static_cast<std::size_t>(kept - fields_.begin());
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  if (size_ == fields_.size()) {
    if (fields_.empty()) fields_.reserve(8);
    fields_.emplace_back();
  }
  fields_[size_].first.assign(name);
  fields_[size_].second.assign(value);
  ++size_;
}

std::string_view HeaderMap::Get(std::string_view name) const {
  for (const Field& f : Fields()) {
    if (text::EqualFold(f.first, name)) return f.second;
  }
  // An absent field and one with an empty value look alike here; Has tells them apart.
  return {};
}

bool HeaderMap::Has(std::string_view name) const {
  const std::span<const Field> fields = Fields();
  return std::any_of(fields.begin(), fields.end(),
                     [name](const Field& f) { return text::EqualFold(f.first, name); });
}

}  // namespace kvstore::http1
