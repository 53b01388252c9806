#include "scanner/run.h"

#include "scanner/stop.h"
#include "util/env.h"

int Run::stop_signal() const {
    return ::stop_signal();
}

void Run::check_stop() const {
    ::check_stop();
}

Env* Run::env_or_default() const {
    return env ? env : Env::Default();
}
