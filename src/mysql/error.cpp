#include "mysql/error.h"

#include <errmsg.h>

#include <string>

namespace kvstore::mysql {

bool IsClientError(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) ||
         (code >= CER_MIN_ERROR && code <= CER_MAX_ERROR);
}

Error MakeError(unsigned code, std::string_view sqlstate, std::string_view message) {
  if (IsClientError(code)) {
    return Error(std::string(message));
  }
  std::string text = "Error " + std::to_string(code);
  // Connector/C fills in "HY000" when an error packet carries no SQLSTATE, so the short form
  // appears only for an empty state.
  if (!sqlstate.empty()) {
    text += " (";
    text += sqlstate;
    text += ")";
  }
  text += ": ";
  text += message;
  return Error(std::move(text));
}

bool IsServerError(const Error& error, unsigned code) {
  std::string prefix = "Error " + std::to_string(code);
  const std::string& text = error.message();
  return text.starts_with(prefix) && text.size() > prefix.size() &&
         (text[prefix.size()] == ' ' || text[prefix.size()] == ':');
}

}  // namespace kvstore::mysql
