#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kvstore::model {

// The answer of every storage endpoint and of a refused token, always with status 200.
struct KVResponse {
  bool success = false;
  std::string value;
};

// The JSON body of `set` and `del`.
struct UpdateKVRequest {
  std::string key;
  std::string value;
};

// {"success":...,"value":"..."} with the escaping browsers need inside HTML (<, >, & as \u00XX),
// invalid UTF-8 as \ufffd, no white space and no trailing line end.
std::string EncodeKVResponse(const KVResponse& response);

// {"success":false,"value":""}: the answer to every refused request, of the token check and of
// the endpoints alike. Built once; safe to read from any thread.
const std::string& RefusalBody();

// Decodes the first JSON value of `body` into a request: null gives empty fields; members
// "key" and "value" match exactly first, else ignoring letter case; a later duplicate wins; a
// null member leaves its field; a member of another kind, a non-object or a syntax error fails.
Result<UpdateKVRequest> DecodeUpdateKVRequest(std::string_view body);

}  // namespace kvstore::model
