#include "http1/response.h"

namespace kvstore::http1 {

void Response::Reset() {
  // One large answer must not pin its buffer to an idle connection.
  constexpr std::size_t kKeptBodyBytes = 16 * 1024;
  status = 200;
  header.Clear();
  body.clear();
  if (body.capacity() > kKeptBodyBytes) body.shrink_to_fit();
}

}  // namespace kvstore::http1
