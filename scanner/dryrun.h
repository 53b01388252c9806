// The dry run (-n): every message is read and matched as in a real run, and
// what the matched rule would do is told, one line per action, on the
// console and in the log, instead of done. The counters move as the real
// run's would, so the statistics and the exit code are the ones it would
// give. Nothing is written: the scan leaves the lastread and stamp files
// alone, the area cache opens no missing area, the journal, the serial
// number file and the report are left alone, and every file operation goes
// through a ReadOnlyEnv that refuses any change that slips past.
//
// What a dry run cannot see: messages the real run writes into an area it is
// scanning (replies, readdressed copies) that a kill in a Squish area would
// bring into the scanned range of the same run.
#ifndef NALO_SCANNER_DRYRUN_H
#define NALO_SCANNER_DRYRUN_H

#include <string>

#include "config/area.h"

struct Area;
struct Config;
struct Run;
struct ScannedMessage;

// The message handler of a dry run (in place of process_message).
void dry_run_message(const Config& config, Run& run, ScannedMessage& m);

// Tells `text` (which begins "Would ...") in the log now and on the console
// once the current Scanning line has ended (print_dry_run_lines).
void dry_run_line(Run& run, const std::string& text);

// Prints the lines collected since the last call.
void print_dry_run_lines(Run& run);

// Whether the files of `area` exist: a dry run does not create a missing
// area, it says that the real run would.
bool area_exists(Run& run, const std::string& path, AreaFormat format);

// At the start of a dry run: tells of the work a stopped run left, which the
// real run would finish first.
void dry_run_begin(Run& run);

// At the end of a dry run: the report messages the real run would write.
void dry_run_end(const Config& config, Run& run);

#endif
