// Kill, Twit and Reply.
//
// NOT YET DONE: these actions do nothing yet. Until they are written a Kill
// rule still has its message killed by the disposal step (Kill blocks carry
// the kill flag), but nothing is counted or logged, Twit files are not
// written and no reply is generated.
#include "scanner/actions.h"

void do_kill(ScannedMessage&, const MatchResult&, ActionState&) {
    // NOT YET DONE
}

void do_twit(ScannedMessage&, const MatchResult&, ActionState&) {
    // NOT YET DONE
}

void do_reply(ScannedMessage&, const MatchResult&, ActionState&) {
    // NOT YET DONE
}
