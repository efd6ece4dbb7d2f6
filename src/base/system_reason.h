#pragma once

#include <string>

namespace kvstore {

// The system's reason for `error` (an errno value) in the lower-case wording operators know from
// the other tools of the service, e.g. "no such file or directory".
std::string SystemReason(int error);

}  // namespace kvstore
