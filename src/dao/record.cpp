/*
 * Converts the text values of a result row into a record. ScanRecord picks the target field by
 * column name, moves plain texts over and passes times to ScanTime; the first value that cannot be
 * read ends the scan, leaving the fields before it already filled.
 */
#include "dao/record.h"

#include <charconv>

#include "mysql/timestamp.h"

namespace kvstore::dao {

namespace {

// NULL gives an empty time. Digits finer than a millisecond are cut, not rounded, so .1239 becomes
// .123.
Status ScanTime(const std::optional<std::string>& text, std::optional<model::Timestamp>& out) {
  // Outside NO_ZERO_DATE the server keeps the zero date '0000-00-00 ...', which names no
  // instant; a row carrying one must still be readable.
  if (!text || text->starts_with("0000-00-00")) {
    // Clears what an already used record may still hold.
    out.reset();
    return {};
  }
  Result<mysql::Timestamp> t = mysql::ParseTimestamp(*text);
  if (!t) {
    return std::unexpected(t.error());
  }
  out = std::chrono::floor<std::chrono::milliseconds>(*t);
  return {};
}

}  // namespace

Status ScanRecord(std::span<const std::string> columns, mysql::Row&& row,
                  model::KVStorage& record) {
  // Stops at the shorter of the two, so a row with fewer values than columns is not read past its
  // end.
  for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i) {
    const std::string& name = columns[i];
    std::optional<std::string>& value = row[i];
    std::string* text = nullptr;
    std::optional<model::Timestamp>* time = nullptr;
    if (name == "id") {
      // A NULL id reads as 0.
      const std::string_view digits = value ? std::string_view(*value) : "0";
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), record.id);
      // The end check refuses trailing characters such as "12a"; a number too large for the field
      // sets `ec`.
      if (ec != std::errc() || end != digits.data() + digits.size()) {
        return Fail("invalid id \"" + std::string(digits) + "\"");
      }
    } else if (name == "uid") {
      text = &record.uid;
    } else if (name == "key") {
      text = &record.key;
    } else if (name == "value") {
      text = &record.value;
    } else if (name == "platform") {
      text = &record.platform;
    } else if (name == "platform_id") {
      text = &record.platform_id;
    } else if (name == "created_at") {
      time = &record.created_at;
    } else if (name == "updated_at") {
      time = &record.updated_at;
    } else if (name == "deleted_at") {
      time = &record.deleted_at;
    }
    if (text) {
      *text = value ? std::move(*value) : std::string();
    }
    if (time) {
      if (Status scanned = ScanTime(value, *time); !scanned) {
        return scanned;
      }
    }
  }
  return {};
}

}  // namespace kvstore::dao
