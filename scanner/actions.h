// The handling of every message read: rule matching, the action of the
// matched rule (forward.h, killreply.h), the report step (report.h), the
// writing of a generated message and the disposal of the scanned message.
#ifndef NALO_SCANNER_ACTIONS_H
#define NALO_SCANNER_ACTIONS_H

#include <optional>
#include <string>

#include "scanner/match.h"

struct Config;
struct Run;

// What an action leaves for the writing and disposal steps.
struct ActionState {
    std::string header_line;  // opens the generated message (may be empty)
    bool generated = false;   // a new message is to be written
    bool keep = false;        // Readdress found nothing to change: never kill
};

// Rule matching against config.fwd_root and, when a rule fits, its action,
// the report step, the generated message and the disposal. What the scan
// hands every message to, unless a test put another handler into the Run.
void process_message(const Config& config, Run& run, ScannedMessage& m);

// Clears the header's reply links and, when the action asked for it, writes
// the generated message into its target area.
void write_generated(Run& run, ScannedMessage& m, const MatchResult& r, const ActionState& s);

// Kills the scanned message, marks it received, or leaves it.
void dispose(Run& run, ScannedMessage& m, const MatchResult& r, const ActionState& s);

// Warns why a change of a message base failed (the library's code and the
// system's reason), before the error line that ends the run.
void message_failed(const std::string& what);

// Why the last change of a message base failed, in words.
std::string failure_reason();

#endif
