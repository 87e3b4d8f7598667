#pragma once
// The metrics in the Prometheus text exposition format (version 0.0.4).

#include "ops/metrics.h"

#include <string>

namespace ostrel::host {

void RenderMetrics(const MetricsSnapshot &snapshot, std::string &out);

} // namespace ostrel::host
