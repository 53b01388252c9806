// Stopping a run on a signal.
#include "scanner/stop.h"

#include <signal.h>

#include <string>

#include "text/error.h"

namespace {

volatile sig_atomic_t pending = 0;

void note_signal(int sig) {
    if (!pending) pending = sig;
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
    }
    return "?";
}

}  // namespace

void install_stop_handlers() {
    struct sigaction sa = {};
    sa.sa_handler = note_signal;
    sigemptyset(&sa.sa_mask);
    // Interrupted file and console calls carry on; the scan stops at the
    // next message boundary instead.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

int stop_signal() {
    return pending;
}

void check_stop() {
    int sig = pending;
    if (sig) Error(128 + sig, 0, {"Stopped by signal ", signal_name(sig), "!"});
}

void reset_stop() {
    pending = 0;
}
