/*
 * Turns one log call into one finished line of text. FormatLine looks up the level's names and
 * colour, then hands over to one of three builders, which share FormatTime and the sorted field
 * order but escape differently: plain quotes the message and values where needed, coloured quotes
 * values only, JSON escapes every key and value. The functions keep no state between calls; the
 * caller supplies the time.
 */
#include "log/layout.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "log/field_value.h"
#include "text/json_text.h"
#include "text/utf8.h"

namespace kvstore::log::internal {

namespace {

// Counted in code points, not terminal columns, so a message in wide characters pushes its fields
// further right.
constexpr std::size_t kMessageWidth = 44;

struct LevelStyle {
  std::string_view name;
  std::string_view tag;
  std::string_view colour;
};

LevelStyle StyleOf(Level level) {
  switch (level) {
    case Level::kError:
      return {"error", "ERRO", "31"};
    case Level::kInfo:
      return {"info", "INFO", "36"};
    case Level::kDebug:
      return {"debug", "DEBU", "37"};
  }
  // Reached only by a value outside the enumerators, which is then shown as debug.
  return {"debug", "DEBU", "37"};
}

// Holds pointers into `fields`, which must outlive the result; the stable sort keeps fields with
// equal keys in the order given.
std::vector<const Field*> SortedByKey(const Fields& fields) {
  std::vector<const Field*> sorted;
  sorted.reserve(fields.size());
  for (const Field& field : fields) sorted.push_back(&field);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->key < b->key; });
  return sorted;
}

std::size_t CodePoints(std::string_view text) {
  std::size_t count = 0;
  // Ends only if DecodeRune gives a size of at least 1 for non-empty text.
  for (std::size_t pos = 0; pos < text.size(); pos += text::DecodeRune(text.substr(pos)).size) {
    ++count;
  }
  return count;
}

void AppendColoured(std::string& out, std::string_view colour, std::string_view text) {
  out += "\x1b[";
  out += colour;
  out += 'm';
  out += text;
  out += "\x1b[0m";
}

std::string Plain(std::time_t time, const LevelStyle& style, std::string_view message,
                  const Fields& fields) {
  std::string line = "time=";
  AppendValue(line, FormatTime(time));
  line += " level=";
  line += style.name;
  if (!message.empty()) {
    line += " msg=";
    AppendValue(line, message);
  }
  for (const Field* field : SortedByKey(fields)) {
    line += ' ';
    line += field->key;
    line += '=';
    AppendValue(line, field->value);
  }
  line += '\n';
  return line;
}

std::string Coloured(std::time_t time, const LevelStyle& style, std::string_view message,
                     const Fields& fields) {
  std::string line;
  AppendColoured(line, style.colour, style.tag);
  line += '[';
  line += FormatTime(time);
  line += "] ";
  // Dropped before the width is counted, so it neither splits the line nor takes up a place of
  // padding; any earlier newline stays.
  if (message.ends_with('\n')) message.remove_suffix(1);
  line += message;
  const std::size_t width = CodePoints(message);
  if (width < kMessageWidth) line.append(kMessageWidth - width, ' ');
  // With the space each field brings, even a message of 44 or more code points stands two spaces
  // from the first field.
  line += ' ';
  for (const Field* field : SortedByKey(fields)) {
    line += ' ';
    AppendColoured(line, style.colour, field->key);
    line += '=';
    AppendValue(line, field->value);
  }
  line += '\n';
  return line;
}

void AppendJsonPair(std::string& line, std::string_view key, std::string_view value) {
  // Size 1 means that only the opening brace is there, so the first pair gets no comma.
  line += line.size() == 1 ? "\"" : ",\"";
  text::AppendJsonText(line, key);
  line += "\":\"";
  text::AppendJsonText(line, value);
  line += '"';
}

std::string Json(std::time_t time, const LevelStyle& style, std::string_view message,
                 const Fields& fields) {
  std::string line = "{";
  AppendJsonPair(line, "time", FormatTime(time));
  AppendJsonPair(line, "level", style.name);
  if (!message.empty()) AppendJsonPair(line, "msg", message);
  for (const Field* field : SortedByKey(fields)) AppendJsonPair(line, field->key, field->value);
  line += "}\n";
  return line;
}

}  // namespace

std::string FormatTime(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = text;
  long offset_minutes = local.tm_gmtoff / 60;
  if (offset_minutes == 0) return out + 'Z';
  const char sign = offset_minutes < 0 ? '-' : '+';
  // The sign is taken off first, as / and % would each carry the minus: -180 minutes gives
  // "-03:00", and 330 gives "+05:30".
  offset_minutes = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", sign, offset_minutes / 60, offset_minutes % 60);
  return out + text;
}

std::string FormatLine(Layout layout, std::time_t time, Level level, std::string_view message,
                       const Fields& fields) {
  const LevelStyle style = StyleOf(level);
  switch (layout) {
    case Layout::kColoured:
      return Coloured(time, style, message, fields);
    case Layout::kJson:
      return Json(time, style, message, fields);
    case Layout::kPlain:
      break;
  }
  return Plain(time, style, message, fields);
}

}  // namespace kvstore::log::internal
