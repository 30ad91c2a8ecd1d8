#pragma once

// Windows only: a console control event delivered by hand, for tests. Wine's console gives
// no control events to a program without a terminal (GenerateConsoleCtrlEvent fails), so
// tests under Wine reach the handler through this instead.

namespace quillon::detail {

/// Does what the system does for a console control event (CTRL_C_EVENT, CTRL_BREAK_EVENT,
/// CTRL_CLOSE_EVENT): calls the handler that InstallTerminationHandlers registered on a
/// thread of its own, and, when that handler leaves the event to the next one, ends the
/// process as the system's default handler would (exit code STATUS_CONTROL_C_EXIT). Returns
/// only when the handler took the event and the process goes on.
void DeliverConsoleControl(unsigned long aEvent);

} // namespace quillon::detail
