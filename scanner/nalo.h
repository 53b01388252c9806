// The run: start-up, command line and end of run.
#ifndef NALO_SCANNER_NALO_H
#define NALO_SCANNER_NALO_H

#include "scanner/run.h"

extern const char* const msgid_kludge;  // "MSGID:"

// Reads the arguments into `s` (and loglevel). Errors end the run with
// level 210 and the usage text.
void parse_command_line(int argc, char** argv, RunSettings& s);

// The exit code of a run that ended normally: one bit per kind of action.
int exit_mask(const RunCounters& c);

// One whole run of the program; returns its exit code. Everything a run
// depends on starts afresh, so a process can run it again and again.
int nalo_main(int argc, char** argv);

// The same with `run` as the run's state: it starts afresh with only its
// seams kept, and holds what the run left behind afterwards.
int nalo_main(int argc, char** argv, Run& run);

#endif
