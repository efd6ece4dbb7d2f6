/*
 * Keeps header fields as a plain list in the order of insertion and finds names by a linear search
 * with EqualFold. Add may create repeated fields, Set reduces them to one, and Get sees the first.
 */
#include <algorithm>

#include "http/response_writer.h"
#include "http/text.h"

namespace kvstore::http {

void HeaderMap::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [name](const Field& f) { return EqualFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  // The first match keeps its place and later ones go: A=1, B=2, A=3 becomes A=9, B=2 after
  // setting A to 9.
  it->second.assign(value);
  fields_.erase(std::remove_if(std::next(it), fields_.end(),
                               [name](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

std::string_view HeaderMap::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  // An empty value looks the same as a missing field; Has tells them apart.
  return {};
}

bool HeaderMap::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [name](const Field& f) { return EqualFold(f.first, name); });
}

void HeaderMap::Erase(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [name](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

}  // namespace kvstore::http
