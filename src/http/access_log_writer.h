#pragma once

#include <string_view>

#include <boost/asio/any_io_executor.hpp>

namespace kvstore::http {

// Queues one access-log record on the calling thread and writes the thread's records together:
// the first record of an empty batch posts one flush to `loop`, so the records of every request
// that the loop finishes before it gets to the flush go out in one write. A write never holds
// more than PIPE_BUF bytes unless one record alone does (that record is written alone); every
// write goes through the output lock (log/output.h), so records of different threads never
// interleave, whatever their length; a record for another descriptor than the queued ones writes
// those first. A failed write loses the records of that write and nothing else. Nothing queued
// is lost: the thread's records are written when the flush runs,
// when the flush is destroyed unrun (its loop destroyed) and when the thread ends.
// `loop` must be run by one thread, the calling one.
void WriteAccessRecord(const boost::asio::any_io_executor& loop, int fd, std::string_view record);

// Writes what the calling thread has queued, at once.
void FlushAccessRecords();

}  // namespace kvstore::http
