#pragma once

#include <string>
#include <string_view>

namespace kvstore {

// The release this binary was built from (the project version, "1.0.0") and the git commit of
// the checkout it was configured in (abbreviated; empty when built without git).
std::string_view Version();
std::string_view Commit();

// "1.0.0 (commit 0123abcd4567)", or "1.0.0" without a commit.
std::string VersionText();

}  // namespace kvstore
