#pragma once

// The statements of the rekey command. Values travel as parameters of prepared statements; the
// texts hold only names and the constant 1, the id of the one progress record.

#include <cstddef>
#include <string>

namespace kvstore::rekey {

// Prepared: the id after which to count.
inline constexpr char kCountAfter[] = "SELECT COUNT(*) FROM `kv_storage` WHERE `id` > ?";

// Prepared: the id after which to read, the batch size. Soft-deleted rows included.
inline constexpr char kReadBatch[] =
    "SELECT `id`,`value` FROM `kv_storage` WHERE `id` > ? ORDER BY `id` LIMIT ?";
inline constexpr char kLockBatch[] =
    "SELECT `id`,`value` FROM `kv_storage` WHERE `id` > ? ORDER BY `id` LIMIT ? FOR UPDATE";

// The rows of a batch that go under the new key, in one statement of placeholders alone:
// "UPDATE `kv_storage` SET `value` = CASE `id` WHEN ? THEN ? ... END WHERE `id` IN (?,...)",
// prepared with each row's id and new text, then the ids again.
std::string RewriteStatement(std::size_t rows);

// The progress record of the rekey, beside the table it is about. One row: the check values of
// the two keys (never a key), how far the committed batches have come, and whether a pass got to
// the end. Created by the first rekey; the service never reads it.
inline constexpr char kCreateProgress[] =
    "CREATE TABLE IF NOT EXISTS `kv_rekey` (`id` tinyint NOT NULL,"
    "`old_key_check` char(64) NOT NULL,`new_key_check` char(64) NOT NULL,"
    "`done_through` bigint NOT NULL,`finished` tinyint NOT NULL,`updated_at` datetime NULL,"
    "PRIMARY KEY (`id`))";
// Text: the record, locked until the transaction ends, so that batches serialise on it.
inline constexpr char kLockProgress[] =
    "SELECT `old_key_check`,`new_key_check`,`done_through`,`finished` FROM `kv_rekey` "
    "WHERE `id` = 1 FOR UPDATE";
// Prepared: the old and the new key's check values. A new rekey's record.
inline constexpr char kStartProgress[] =
    "REPLACE INTO `kv_rekey` "
    "(`id`,`old_key_check`,`new_key_check`,`done_through`,`finished`,`updated_at`) "
    "VALUES (1,?,?,0,0,UTC_TIMESTAMP())";
// Prepared: the last id of the batch, 1 when the batch reached the end of the table else 0.
inline constexpr char kAdvanceProgress[] =
    "UPDATE `kv_rekey` SET `done_through` = GREATEST(`done_through`,?),"
    "`finished` = `finished` OR ?,`updated_at` = UTC_TIMESTAMP() WHERE `id` = 1";

inline constexpr char kStartTransaction[] = "START TRANSACTION";
inline constexpr char kCommit[] = "COMMIT";
inline constexpr char kRollback[] = "ROLLBACK";

}  // namespace kvstore::rekey
