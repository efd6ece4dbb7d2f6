#pragma once

#include <source_location>
#include <string_view>

namespace kvstore::mysql {

// Writes the client's own diagnostic line to standard error, apart from the application log's
// lines: "[mysql] 2026/12/21 07:50:20 pool.cpp:123: <message>" in local time, or that text as the
// message of one JSON object when the log is in its JSON layout. Used when a broken or stale
// connection is thrown away. Safe from any thread; never fails its caller.
void WriteDiagnostic(std::string_view message,
                     std::source_location where = std::source_location::current());

}  // namespace kvstore::mysql
