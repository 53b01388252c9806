// Kill, Twit and Reply.
#ifndef NALO_SCANNER_KILLREPLY_H
#define NALO_SCANNER_KILLREPLY_H

#include <cstdint>
#include <optional>

#include "scanner/actions.h"

// Kill: counts and logs; the disposal kills the message.
void do_kill(Run& run, const ScannedMessage& m);

// Twit: appends a line about the message to the rule's File, once the
// journal's record of the message in hand (run.journal.message) names the
// file's size where the line begins. `resumed` is that size as a stopped
// run journaled it for this message: a line it appended there, whole or
// cut short, is not written again but completed.
void do_twit(Run& run, const ScannedMessage& m, const MatchResult& r,
             std::optional<uint64_t> resumed);

// Reply: turns the working header and control information into those of a
// reply to the sender, written into the scanned area.
void do_reply(const Config& config, Run& run, ScannedMessage& m, const MatchResult& r,
              ActionState& s);

#endif
