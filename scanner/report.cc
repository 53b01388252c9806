// The new-mail report.
//
// NOT YET DONE: the report step enters nothing yet.
#include "scanner/actions.h"

void report_step(ScannedMessage&, const MatchResult&) {
    // NOT YET DONE
}
