// Renders a snapshot (model.h) for the dashboard's two readers: monitoring
// systems (the text exposition format of /metrics) and the web page (the
// JSON of /api/state). Pure functions of the snapshot; never the password.
#pragma once

#include <string>

#include "model.h"

namespace dash {

// Every metric with its # HELP and # TYPE lines. Labels: node ("host:port"),
// node_id, and queue where it applies; label values are escaped.
std::string renderMetrics(const Snapshot &snap);

// The page's state: nodes with their cluster state, links, main figures and
// chart series; every queue of every node with its rates; slow log entries
// and latency events.
std::string renderState(const Snapshot &snap);

}  // namespace dash
