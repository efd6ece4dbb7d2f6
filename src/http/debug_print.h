#pragma once

#include <string>
#include <string_view>

namespace kvstore::http {

// Writes "[kvstore-debug] " + line to standard output, whole under the output lock, adding a line
// end unless `line` ends with one. Callers print only in debug mode; the mode is theirs to know.
// Best effort: a failed write loses the line.
void DebugPrint(std::string_view line);

// The listening failure: "[kvstore-debug] [ERROR] " + text + "\n" on standard error, through
// the application logger's unformatted lines (one JSON object in the JSON layout).
void DebugPrintError(std::string_view text);

// printf-style formatting into a std::string (no <format> in this standard library).
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kvstore::http
