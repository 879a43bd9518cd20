// The run's answer to SIGTERM, SIGINT and SIGHUP: the signal is only recorded, and whatever the
// run is waiting on (a transfer, a file read) looks at the record and ends through its own
// failure path, so the run still prints its one line. Nothing is printed from the handler.
#pragma once

#include <string>

namespace ov::process {

// Records the first of SIGTERM, SIGINT and SIGHUP that arrives. The handlers are installed
// without SA_RESTART, so a blocking call the signal lands in (open() of a FIFO, poll()) returns
// EINTR instead of waiting on.
void installInterruptHandlers();

// The recorded signal's number, 0 when none arrived. Safe to call from anywhere, at any time.
int interruptSignal();

// How many of those signals have arrived (up to a small cap), so that work that goes on after
// the first one (a clean-up) can stop at the next.
int interruptCount();

// "interrupted by SIGTERM": the transport or read detail of a run ended by `signal`.
std::string interruptText(int signal);

// Forgets the recorded signal, for a caller that has dealt with it and goes on (and for tests).
void clearInterrupt();

}  // namespace ov::process
