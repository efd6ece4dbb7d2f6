#pragma once

#include <string>

#include "metrics/registry.h"
#include "mysql/pool.h"

namespace kvstore::admin {

// The Prometheus text exposition (format 0.0.4) of the process's counters and the pool's
// gauges, every family with its HELP and TYPE lines.
std::string RenderMetrics(const metrics::Snapshot& counters, const mysql::Pool::Stats& pool);

}  // namespace kvstore::admin
