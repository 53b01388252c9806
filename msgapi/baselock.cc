/*
 * Takes a byte-range write lock by repeated tries with growing pauses until a deadline, and
 * releases it with one call whose result is dropped.
 */
#include "baselock.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "msgapi_internal.h"

int32_t _LockBaseBytes(const Fd& fd, off_t start, off_t len, std::chrono::milliseconds wait) {
    Env* env = fd.env();
    const auto deadline = std::chrono::steady_clock::now() + wait;
    long pause_us = 100;
    while (env->LockRange(fd.get(), F_WRLCK, start, len) != 0) {
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) return 0;
        // Tested only after a failed try, so a zero wait still makes one.
        if (std::chrono::steady_clock::now() >= deadline) {
            msgapierr = ErrLocked;
            return -1;
        }
        const timespec pause{0, pause_us * 1000};
        ::nanosleep(&pause, nullptr);
        pause_us = std::min(pause_us * 2, 20000L);
    }
    return 0;
}

void _UnlockBaseBytes(const Fd& fd, off_t start, off_t len) {
    (void)fd.env()->LockRange(fd.get(), F_UNLCK, start, len);
}
