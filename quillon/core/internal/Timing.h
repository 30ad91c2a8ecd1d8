#pragma once

// The appender worker's and the loss report's timing constants. They are behaviour: users
// meet them (docs/concepts.md, docs/operations.md), and changing one changes what the
// library does. Every other timing constant is defined, with what it is for, next to the
// code it times.

#include <chrono>
#include <cstdint>

namespace quillon::timing {

/// Failed Setup calls retried before the appender pauses (11 attempts in all).
inline constexpr int cSetupRetries = 10;
/// The pause between two Setup attempts.
inline constexpr std::uint32_t cSetupPauseMs = 1000;
/// How often a paused worker looks whether its restart is due.
inline constexpr std::uint32_t cFailPauseMs = 500;
/// The time from a failure to the next TryToRestart.
inline constexpr std::int64_t cRestartAfterSeconds = 5;
/// The least time between two standard error lines of lost rows.
inline constexpr std::chrono::seconds cLossLineInterval{1};

} // namespace quillon::timing
