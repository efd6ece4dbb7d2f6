/*
 * Sorts database errors by number and gives them their text. MakeError stores the number in the
 * Error beside the text; IsUnreachable later decides by that number, while IsServerError compares
 * the text.
 */
#include "mysql/error.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <string>

namespace kvstore::mysql {

bool IsClientError(unsigned code) {
  // Two separate ranges: 2013 falls into the first, 5014 into the second.
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) ||
         (code >= CER_MIN_ERROR && code <= CER_MAX_ERROR);
}

Error MakeError(unsigned code, std::string_view sqlstate, std::string_view message) {
  if (IsClientError(code)) {
    return Error(std::string(message), code);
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
  return Error(std::move(text), code);
}

bool IsServerError(const Error& error, unsigned code) {
  std::string prefix = "Error " + std::to_string(code);
  const std::string& text = error.message();
  // The character after the number must end it: for code 1050, "Error 10500: other" has the prefix
  // but continues with '0'. The size check keeps that index within the text.
  return text.starts_with(prefix) && text.size() > prefix.size() &&
         (text[prefix.size()] == ' ' || text[prefix.size()] == ':');
}

bool IsUnreachable(const Error& error) {
  switch (error.code()) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case ER_CON_COUNT_ERROR:
    case ER_SERVER_SHUTDOWN:
      return true;
    default:
      return false;
  }
}

}  // namespace kvstore::mysql
