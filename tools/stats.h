// A connection's statistics (V_InetGetStatistics) as log lines, for serve --stats and
// send -v.
#pragma once

#include <string>
#include <vector>

#include "vinet.h"

namespace vinet::tool {

// Reads the statistics of `socket`; false when it has no connection (any more).
bool ReadStatistics(VINET_SOCKET socket, VINET_STATISTICS* stats);
// A few lines: when it opened and for how long, bytes and frames each way by type, the
// queue, frames given up, the last socket error.
std::vector<std::string> DescribeStatistics(const VINET_STATISTICS& stats);

}  // namespace vinet::tool
