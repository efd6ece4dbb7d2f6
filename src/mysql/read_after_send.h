#pragma once

struct st_mysql;

namespace kvstore::mysql {

// Makes Connector/C's first non-blocking read after each send on `mysql` report "would block"
// without asking the socket. The server cannot have answered a command that has only just gone
// out, so that read always failed; the wait that follows it finds the answer when it comes (the
// event loop re-arms the socket and sees data already there). Saves one system call per command
// that has an answer. Leaves a connection whose transport it does not know unchanged.
void SkipReadAfterSend(st_mysql* mysql);

}  // namespace kvstore::mysql
