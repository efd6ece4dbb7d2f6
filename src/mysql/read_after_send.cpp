#include "mysql/read_after_send.h"

#include <errno.h>
#include <mysql.h>
// After mysql.h: the transport's declarations use its types.
#include <ma_pvio.h>

#include <mutex>

namespace kvstore::mysql {
namespace {

// The socket transport's own operations, and the same with the two below in their place. Every
// socket connection shares one table, so one copy serves them all.
const PVIO_METHODS* socket_methods = nullptr;
PVIO_METHODS skipping_methods;

// The transport that sent last on this thread: only a read that follows its own send (within the
// same call into Connector/C) is skipped. A send that had to wait lets another connection run
// meanwhile, whose read is then skipped by mistake; that read waits for the socket instead, which
// costs a turn of the loop and nothing else.
thread_local const MARIADB_PVIO* sent_last = nullptr;

ssize_t SendAndNote(MARIADB_PVIO* pvio, const uchar* buffer, size_t length) {
  const ssize_t n = socket_methods->async_write(pvio, buffer, length);
  if (n > 0) sent_last = pvio;
  return n;
}

ssize_t ReadUnlessJustSent(MARIADB_PVIO* pvio, uchar* buffer, size_t length) {
  if (sent_last == pvio) {
    sent_last = nullptr;
    errno = EAGAIN;
    return -1;
  }
  return socket_methods->async_read(pvio, buffer, length);
}

}  // namespace

void SkipReadAfterSend(st_mysql* mysql) {
  MARIADB_PVIO* pvio = mysql->net.pvio;
  if (pvio == nullptr || pvio->type != PVIO_TYPE_SOCKET || pvio->ctls != nullptr ||
      pvio->methods == nullptr || pvio->methods->async_read == nullptr ||
      pvio->methods->async_write == nullptr) {
    return;
  }
  static std::once_flag once;
  std::call_once(once, [pvio] {
    socket_methods = pvio->methods;
    skipping_methods = *pvio->methods;
    skipping_methods.async_read = ReadUnlessJustSent;
    skipping_methods.async_write = SendAndNote;
  });
  if (pvio->methods == socket_methods) pvio->methods = &skipping_methods;
}

}  // namespace kvstore::mysql
