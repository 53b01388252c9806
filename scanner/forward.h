// Forward, Move and Readdress.
#ifndef NALO_SCANNER_FORWARD_H
#define NALO_SCANNER_FORWARD_H

#include "scanner/actions.h"

// Forward and Move: the copy goes into the rule's DestArea, else the primary
// netmail area (written by write_generated); Move kills the scanned message
// afterwards.
void do_forward(const Config& config, Run& run, ScannedMessage& m, const MatchResult& r,
                ActionState& s);

// Readdress: a copy with the rule's new address or name, written into the
// scanned area.
void do_readdress(const Config& config, Run& run, ScannedMessage& m, const MatchResult& r,
                  ActionState& s);

#endif
