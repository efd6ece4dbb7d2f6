#pragma once

#include "http/engine.h"

namespace kvstore::server {

// Appends body logging and the token check to the global chain, then registers the storage
// routes under /api/v1/storage.
void initRouter(http::Engine& engine);

}  // namespace kvstore::server
