/*
 * Copies the strerror text and lower-cases it byte by byte, through unsigned char as tolower
 * requires.
 */
#include "base/system_reason.h"

#include <cctype>
#include <cstring>

namespace kvstore {

std::string SystemReason(int error) {
  std::string reason = std::strerror(error);
  for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return reason;
}

}  // namespace kvstore
