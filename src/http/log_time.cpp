/*
 * Formats local time for log lines and keeps the text in thread-local storage, which needs no
 * lock. The returned view points into that storage and changes when the same thread asks for
 * another second.
 */
#include "http/log_time.h"

#include <cstdio>

namespace kvstore::http {
namespace {

struct Cached {
  std::time_t second = -1;
  char text[32] = {};
  std::size_t size = 0;
};

std::string_view Format(Cached& cache, std::time_t now, const char* layout) {
  if (cache.second != now) {
    std::tm local{};
    localtime_r(&now, &local);
    cache.size = std::strftime(cache.text, sizeof cache.text, layout, &local);
    cache.second = now;
  }
  return {cache.text, cache.size};
}

}  // namespace

std::string_view LogTime(std::time_t now) {
  // Each layout needs its own cache, because a hit compares only the second.
  thread_local Cached cache;
  return Format(cache, now, "%Y/%m/%d - %H:%M:%S");
}

std::string_view LogDateTime(std::time_t now) {
  thread_local Cached cache;
  return Format(cache, now, "%Y/%m/%d %H:%M:%S");
}

}  // namespace kvstore::http
