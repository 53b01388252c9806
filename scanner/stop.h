// Stopping a run on SIGINT, SIGTERM or SIGHUP. The handler only notes the
// signal; the scan looks at it between messages, so the message in hand is
// finished and the run then ends as an error exit does: the cached areas are
// closed, the pending report is written, the log gets a "!" line and the End
// line, and the exit code is 128 + the signal number (SIGHUP 129, SIGINT 130,
// SIGTERM 143).
#ifndef NALO_SCANNER_STOP_H
#define NALO_SCANNER_STOP_H

void install_stop_handlers();

// The signal that asked the run to stop, or 0.
int stop_signal();

// Ends the run through Error when a stop signal has come.
void check_stop();

// Forgets a noted signal (for tests).
void reset_stop();

#endif
