#pragma once

// The network appenders against a private rsyslog on loopback: rows per second over plain
// TCP, TLS and RELP (windows of 1, 16, 128 and 1024 rows, and over TLS), each run counted
// from the first call until the collector's file holds every row.

#include <cstdint>

#include "BenchTools.h"

namespace quillon::bench {

/// Runs the section into aReport ("net_..." results); says so and returns when rsyslogd,
/// certtool or TLS are missing.
void RunNetwork(TReport& aReport, std::uint64_t aMessages);

} // namespace quillon::bench
