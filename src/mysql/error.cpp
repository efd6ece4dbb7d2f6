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
  // Connector/C reports "00000" when the error packet carried no SQLSTATE marker.
  if (!sqlstate.empty() && sqlstate != "00000") {
    text += " (";
    text += sqlstate;
    text += ")";
  }
  text += ": ";
  text += message;
  return Error(std::move(text));
}

}  // namespace kvstore::mysql
