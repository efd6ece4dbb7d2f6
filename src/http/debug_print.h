#pragma once

#include <string>
#include <string_view>

namespace kvstore::http {

// Writes all of `text` to `fd`, resuming after a short write; output the layer prints for
// operators is best effort, so it stops quietly at an error.
void WriteAll(int fd, std::string_view text);

// Writes "[kvstore-debug] " + line to standard output with one write, adding a line end unless
// `line` ends with one. Callers print only in debug mode; the mode is theirs to know.
void DebugPrint(std::string_view line);

// The listening failure: "[kvstore-debug] [ERROR] " + text + "\n" on standard error.
void DebugPrintError(std::string_view text);

// printf-style formatting into a std::string (no <format> in this standard library).
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kvstore::http
