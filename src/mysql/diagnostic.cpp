/*
 * Builds one time-stamped diagnostic line, with the caller's file and line number, and hands it
 * whole to the log's unformatted writer.
 */
#include "mysql/diagnostic.h"

#include <ctime>
#include <string>

#include "log/log.h"

namespace kvstore::mysql {

void WriteDiagnostic(std::string_view message, std::source_location where) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string_view file = where.file_name();
  // Keeps only the last path component: "src/mysql/pool.cpp" becomes "pool.cpp".
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  std::string line = "[mysql] ";
  line += stamp;
  line += ' ';
  line += file;
  line += ':';
  line += std::to_string(where.line());
  line += ": ";
  line += message;
  line += '\n';
  log::WriteUnformatted(line);
}

}  // namespace kvstore::mysql
