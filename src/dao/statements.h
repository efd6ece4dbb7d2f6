#pragma once

// The statements GetValue and SetValue send, as the server receives them. The database
// baseline of bench/ sends these same texts, so that it measures what the service's own
// statements cost.

namespace kvstore::dao {

// Prepared: uid, key, and the limit 1. The first live row for (uid, key).
inline constexpr char kSelect[] =
    "SELECT * FROM `kv_storage` WHERE (`uid` = ? AND `key` = ?) AND "
    "`kv_storage`.`deleted_at` IS NULL ORDER BY `kv_storage`.`id` LIMIT ?";
// Prepared: the record's columns in the order they are named, `deleted_at` NULL.
inline constexpr char kUpsert[] =
    "INSERT INTO `kv_storage` "
    "(`uid`,`key`,`value`,`platform`,`platform_id`,`created_at`,`updated_at`,`deleted_at`) "
    "VALUES (?,?,?,?,?,?,?,?) ON DUPLICATE KEY UPDATE `value`=VALUES(`value`)";
// Prepared: uid, key, uid, key, platform, platform_id. The rows the upsert may have hit: the
// record's own (uid, key) row and the row holding its (platform, platform_id). The first column
// tells them apart under the column collation.
inline constexpr char kCollisionCheck[] =
    "SELECT `uid` = ? AND `key` = ?, `value` FROM `kv_storage` WHERE (`uid` = ? AND `key` = ?) "
    "OR (`platform` = ? AND `platform_id` = ?)";
// Sent as text: after a write that warned, and around the upsert.
inline constexpr char kShowWarnings[] = "SHOW WARNINGS";
inline constexpr char kStartTransaction[] = "START TRANSACTION";
inline constexpr char kCommit[] = "COMMIT";
inline constexpr char kRollback[] = "ROLLBACK";

}  // namespace kvstore::dao
