/*
 * Collects an answer in the connection's response: the status can change until the header counts
 * as written, while the body keeps growing after that.
 */
#include "http/buffered_writer.h"

#include "http/debug_print.h"

namespace kvstore::http {

void BufferedWriter::SetStatus(int status) {
  if (status <= 0 || status == response_.status) return;
  if (written_) {
    if (debug_) {
      DebugPrint(Sprintf("[WARNING] Headers were already written. Wanted to override status code %d "
                         "with %d",
                         response_.status, status));
    }
    return;
  }
  response_.status = status;
}

std::size_t BufferedWriter::Write(std::string_view bytes) {
  // Even an empty write fixes the status from here on.
  written_ = true;
  response_.body.append(bytes);
  return bytes.size();
}

}  // namespace kvstore::http
