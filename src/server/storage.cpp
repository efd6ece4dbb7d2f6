/*
 * Serves the get, set and del requests of the key-value store. Sizes are checked first, then the
 * request goes to the database through the dao; a value is encrypted on the way in and decrypted
 * on the way out. set and del share one coroutine. A refused request and a database error get the
 * same answer, and only the latter is counted and logged.
 */
#include "server/storage.h"

#include <string>
#include <utility>

#include "log/log.h"
#include "metrics/registry.h"
#include "model/api.h"
#include "model/db.h"
#include "util/aes.h"

namespace kvstore::server {
namespace {

// Keys and values are limited in UTF-8 bytes, as the client sent them.
constexpr std::size_t kMaxBytes = 255;

void Answer(http::RequestContext& c, model::KVResponse response) {
  c.JSON(200, model::EncodeKVResponse(response));
}

void AnswerFailure(http::RequestContext& c) { c.JSON(200, model::RefusalBody()); }

// set and del differ only in what they store: the ciphertext of the value, or the empty text.
boost::asio::awaitable<void> Store(const dao::Dao& dao, const util::AesKey& aesKey,
                                   http::RequestContext& c, bool clear) {
  Result<model::UpdateKVRequest> request = model::DecodeUpdateKVRequest(c.Body());
  // `!request` must come first, since the later terms dereference the result. The value is
  // measured before encryption, so the limit applies to the plain text and not to the ciphertext.
  if (!request || request->key.size() > kMaxBytes || request->value.size() > kMaxBytes) {
    AnswerFailure(c);
    co_return;
  }
  model::KVStorage record;
  record.uid = c.GetString("jwt-uid");
  record.key = request->key;
  record.value = clear ? std::string() : util::MustAesEncrypt(aesKey, request->value);
  record.platform = c.GetString("jwt-platform");
  record.platform_id = c.GetString("jwt-platform-id");
  Status stored = co_await dao.SetValue(std::move(record));
  if (!stored) {
    metrics::CountDatabaseError(metrics::DatabaseOperation::kSetValue);
    log::Error("set value error", {{"error", stored.error().message()}});
    AnswerFailure(c);
    co_return;
  }
  // Moves the value out, so it must stay after the encryption above, which reads it.
  Answer(c, {.success = true, .value = std::move(request->value)});
}

}  // namespace

boost::asio::awaitable<void> get(const dao::Dao& dao, const util::AesKey& aesKey,
                                 http::RequestContext& c) {
  // An absent key becomes an empty one, and both are refused before the database is asked.
  const std::string key = c.Query("key").value_or(std::string());
  if (key.empty() || key.size() > kMaxBytes) {
    AnswerFailure(c);
    co_return;
  }
  const std::string uid = c.GetString("jwt-uid");
  Result<std::string> stored = co_await dao.GetValue(uid, key);
  if (!stored) {
    metrics::CountDatabaseError(metrics::DatabaseOperation::kGetValue);
    log::Error("get value error", {{"error", stored.error().message()}});
    AnswerFailure(c);
    co_return;
  }
  Answer(c, {.success = true, .value = util::MustAesDecrypt(aesKey, *stored)});
}

boost::asio::awaitable<void> set(const dao::Dao& dao, const util::AesKey& aesKey,
                                 http::RequestContext& c) {
  // Hands on the coroutine without awaiting it; the objects it refers to must live until the
  // caller has awaited it to the end.
  return Store(dao, aesKey, c, false);
}

boost::asio::awaitable<void> del(const dao::Dao& dao, const util::AesKey& aesKey,
                                 http::RequestContext& c) {
  return Store(dao, aesKey, c, true);
}

}  // namespace kvstore::server
