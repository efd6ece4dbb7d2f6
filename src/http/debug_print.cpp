#include "http/debug_print.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "http/access_log_writer.h"
#include "log/log.h"
#include "log/output.h"

namespace kvstore::http {

void DebugPrint(std::string_view line) {
  // Both go to standard output: the records this thread still holds come first, so that lines
  // keep the order of the requests they belong to.
  FlushAccessRecords();
  std::string text = "[kvstore-debug] ";
  text.append(line);
  if (!line.ends_with('\n')) text.push_back('\n');
  log::WriteWhole(STDOUT_FILENO, text);
}

void DebugPrintError(std::string_view text) {
  std::string out = "[kvstore-debug] [ERROR] ";
  out.append(text);
  out.push_back('\n');
  log::WriteUnformatted(out);
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
  va_end(args);
  return out;
}

}  // namespace kvstore::http
