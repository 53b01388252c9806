#include "scanner/runlock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "text/error.h"

namespace {

// The answers of a lock attempt that mean another holds it.
bool held_elsewhere(int err) {
    return err == EAGAIN || err == EACCES;
}

}  // namespace

std::optional<std::chrono::seconds> parse_area_wait(const char* value) {
    if (!value || *value < '0' || *value > '9') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long seconds = std::strtoul(value, &end, 10);
    if (errno != 0 || *end != '\0' || seconds > 24 * 60 * 60) return std::nullopt;
    return std::chrono::seconds(seconds);
}

std::string run_directory() {
    std::vector<char> buf(4096);
    for (;;) {
        if (::getcwd(buf.data(), buf.size())) return buf.data();
        if (errno != ERANGE || buf.size() > (1u << 20)) return ".";
        buf.resize(buf.size() * 2);
    }
}

Fd lock_run_directory(Env* env) {
    Fd fd = OpenFile(env, RUN_LOCK_FILE, O_RDWR | O_CREAT);
    if (!fd) {
        const int err = errno;
        Error(0, 0, {"Cannot write `", RUN_LOCK_FILE, "': ", open_failure(RUN_LOCK_FILE, err)});
        Error(204, 0, {"Cannot open/create lastread-file `", RUN_LOCK_FILE, "'!"});
    }
    if (RetryOnEintr([&] {
            return fd.env()->LockRange(fd.get(), F_WRLCK, RUN_LOCK_OFFSET, RUN_LOCK_LENGTH);
        }) == 0)
        return fd;
    const int err = errno;
    if (held_elsewhere(err))
        Error(208, 0, {"Another NALO run is at work in `", run_directory(), "'!"});
    // A file system without locks (some network ones): the run does what it
    // did before there were locks, and the sysop knows.
    Error(0, 0,
          {"Cannot lock `", RUN_LOCK_FILE, "': ", OpenErrorText(err),
           "; runs at the same time are not kept apart"});
    return fd;
}

bool run_directory_locked(Env* env) {
    Fd fd = OpenForReading(env, RUN_LOCK_FILE);
    return fd && fd.env()->LockConflict(fd.get(), F_RDLCK, RUN_LOCK_OFFSET, RUN_LOCK_LENGTH) == 1;
}

LockTaken lock_position_file(const Fd& fd, std::chrono::milliseconds wait, void (*check_stop)()) {
    Env* env = fd.env();
    const auto deadline = std::chrono::steady_clock::now() + wait;
    long pause_us = 1000;
    while (env->LockRange(fd.get(), F_WRLCK, RUN_LOCK_OFFSET, RUN_LOCK_LENGTH) != 0) {
        if (errno == EINTR) continue;
        if (!held_elsewhere(errno)) return LockTaken::Unlockable;
        if (check_stop) check_stop();
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return LockTaken::Busy;
        // The other run holds an area for as long as its scan takes: a few
        // tries a second are enough, and cost nothing while it works.
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        const long us = std::min<long>(pause_us, static_cast<long>(left.count()) + 1);
        const timespec pause{us / 1000000, (us % 1000000) * 1000};
        ::nanosleep(&pause, nullptr);
        pause_us = std::min(pause_us * 2, 200000L);
    }
    return LockTaken::Held;
}
