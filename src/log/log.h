#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvstore::log {

// The process-wide application logger: one line per call on standard error, under one lock,
// in the plain (key=value) layout or, when standard error is a terminal, the coloured layout;
// or, when the configuration asks for it, the JSON layout.
// Any thread may log at any time. Logging never fails its caller.

enum class Level { kError = 0, kInfo = 1, kDebug = 2 };

// One named field of a line. Integers and errors are passed as their text; the layout quotes
// every value by the same rule.
struct Field {
  std::string key;
  std::string value;
};
using Fields = std::vector<Field>;

// True when a line of this level would be written. Callers that build an expensive message test
// this first.
bool Enabled(Level level);

// Set once at start-up, before any request is served; read atomically afterwards.
void SetThreshold(Level level);

// Switches every later line to one JSON object ({"time":...,"level":...,"msg":..., the fields}),
// whatever standard error is. Set once at start-up, before any request is served.
void UseJsonFormat();

// Writes the line if its level passes the threshold.
void Write(Level level, std::string_view message, const Fields& fields = {});

// Text on standard error that is not a line of the application log: the database client's
// diagnostic lines, the fatal start-up report, the HTTP layer's error lines and recovery reports.
// Written as it stands; in the JSON layout as one JSON object at level error whose message is
// the text (less one final line end), so that every line on standard error is one object. Never
// held back by the threshold; never interleaves with the log's lines.
void WriteUnformatted(std::string_view text);

inline void Error(std::string_view message, const Fields& fields = {}) {
  Write(Level::kError, message, fields);
}
inline void Info(std::string_view message, const Fields& fields = {}) {
  Write(Level::kInfo, message, fields);
}
inline void Debug(std::string_view message, const Fields& fields = {}) {
  Write(Level::kDebug, message, fields);
}

}  // namespace kvstore::log
