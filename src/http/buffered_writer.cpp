#include "http/buffered_writer.h"

#include "http/debug_print.h"

namespace kvstore::http {

void BufferedWriter::SetStatus(int status) {
  if (status <= 0 || status == status_) return;
  if (written_) {
    if (debug_) {
      DebugPrint(Sprintf("[WARNING] Headers were already written. Wanted to override status code %d "
                         "with %d",
                         status_, status));
    }
    return;
  }
  status_ = status;
}

void BufferedWriter::Reset() {
  // One large answer must not pin its buffer to an idle connection.
  constexpr std::size_t kKeptBodyBytes = 16 * 1024;
  status_ = 200;
  written_ = false;
  header_.Clear();
  body_.clear();
  if (body_.capacity() > kKeptBodyBytes) body_.shrink_to_fit();
}

std::size_t BufferedWriter::Write(std::string_view bytes) {
  written_ = true;
  body_.append(bytes);
  return bytes.size();
}

}  // namespace kvstore::http
