// The actions of the rule functions, the report step, the writing of a
// generated message and the disposal of the scanned message.
#ifndef NALO_SCANNER_ACTIONS_H
#define NALO_SCANNER_ACTIONS_H

#include <string>

#include "scanner/match.h"

// What an action leaves for the writing and disposal steps.
struct ActionState {
    std::string header_line;  // opens the generated message (may be empty)
    bool generated = false;   // a new message is to be written
    bool keep = false;        // Readdress found nothing to change: never kill
};

// Forward and Move (forward.cc).
void do_forward(ScannedMessage& m, const MatchResult& r, ActionState& s);

// Readdress (forward.cc).
void do_readdress(ScannedMessage& m, const MatchResult& r, ActionState& s);

// Kill, Twit and Reply (killreply.cc).
void do_kill(ScannedMessage& m, const MatchResult& r, ActionState& s);
void do_twit(ScannedMessage& m, const MatchResult& r, ActionState& s);
void do_reply(ScannedMessage& m, const MatchResult& r, ActionState& s);

// Enters the message in the new-mail report when the rule has the report
// flag (report.cc).
void report_step(ScannedMessage& m, const MatchResult& r);

// Clears the header's reply links and, when the action asked for it, writes
// the generated message into its target area (forward.cc).
void write_generated(ScannedMessage& m, const MatchResult& r, const ActionState& s);

// Kills the scanned message, marks it received, or leaves it (forward.cc).
void dispose(ScannedMessage& m, const MatchResult& r, const ActionState& s);

#endif
