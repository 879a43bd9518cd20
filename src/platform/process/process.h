// The stop signals of the process (SIGTERM, SIGINT, SIGHUP): caught instead of ending the process
// at once, so that what is in flight ends the way any failure ends and the process then stops.
#pragma once

namespace ov::process {

// Catches the stop signals from now on. Call once, from the main thread.
void installInterruptHandlers();

// The stop signal that arrived first, or 0 when none has.
int interruptSignal();

}  // namespace ov::process
