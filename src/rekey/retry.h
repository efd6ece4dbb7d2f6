#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/result.h"
#include "log/log.h"
#include "mysql/connection.h"
#include "mysql/error.h"
#include "rekey/progress.h"

namespace kvstore::rekey {

using ConnectionPtr = std::unique_ptr<mysql::Connection>;

inline constexpr int kAttempts = 10;

// A batch that lost a deadlock or, on Galera, certification against a write on another node
// (both 1213), that waited too long for a lock (1205), or whose connection broke: the batch
// left nothing behind, or committed and moved the record, which the next try then reads.
inline bool Retryable(const Error& error, const mysql::Connection& conn) {
  return conn.broken() || mysql::IsServerError(error, 1213) || mysql::IsServerError(error, 1205);
}

// Runs `step` on the connection until it succeeds, fails for good, or has been tried
// kAttempts times, logging each retry (after taking `progress`'s bar off, when given); a broken
// connection is replaced between tries.
template <class Step>
auto WithRetry(ConnectionPtr& conn, const mysql::ConnectOptions& options, Progress* progress,
               Step step) -> decltype(step(*conn)) {
  for (int attempt = 1;; ++attempt) {
    auto result = step(*conn);
    if (result || attempt == kAttempts || !Retryable(result.error(), *conn)) return result;
    if (progress != nullptr) progress->Clear();
    log::Info("rekey batch retried",
              {{"attempt", std::to_string(attempt)}, {"error", result.error().message()}});
    std::this_thread::sleep_for(std::chrono::milliseconds(100) * attempt);
    if (conn->broken()) {
      Result<ConnectionPtr> reopened = mysql::Connection::Open(options);
      if (!reopened) return std::unexpected(reopened.error());
      conn = std::move(*reopened);
    }
  }
}

}  // namespace kvstore::rekey
