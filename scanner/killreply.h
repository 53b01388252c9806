// Kill, Twit and Reply.
#ifndef NALO_SCANNER_KILLREPLY_H
#define NALO_SCANNER_KILLREPLY_H

#include "scanner/actions.h"

// Kill: counts and logs; the disposal kills the message.
void do_kill(Run& run, const ScannedMessage& m);

// Twit: appends a line about the message to the rule's File.
void do_twit(Run& run, const ScannedMessage& m, const MatchResult& r);

// Reply: turns the working header and control information into those of a
// reply to the sender, written into the scanned area.
void do_reply(const Config& config, Run& run, ScannedMessage& m, const MatchResult& r,
              ActionState& s);

#endif
