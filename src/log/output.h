#pragma once

#include <string_view>

namespace kvstore::log {

// The one writer of the process's output: the application log, the access log, the HTTP layer's
// debug lines and reports all reach their descriptor through here. Writes all of `bytes` to `fd`,
// resuming after a short write or an interrupted one, under one process-wide lock held for the
// whole loop, so that no other writer of the process puts bytes inside, however long the text.
// One lock serves every descriptor: standard output and standard error often share one pipe or
// journal stream, and a thread that found its stream blocked would wait in the write anyway.
// Returns 0, or the errno of the write that failed (what was written before it stays written).
// Safe from any thread.
int WriteWhole(int fd, std::string_view bytes);

}  // namespace kvstore::log
