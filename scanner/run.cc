/*
 * Run's stop methods forward to the process-wide functions; without the leading :: they would call
 * themselves.
 */
#include "scanner/run.h"

#include "scanner/stop.h"

int Run::stop_signal() const {
    return ::stop_signal();
}

void Run::check_stop() const {
    ::check_stop();
}
