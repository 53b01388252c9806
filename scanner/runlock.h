// What keeps two runs apart.
//
// A run holds, for its whole length, a lock on "nalo.lck" in the directory
// it runs in, beside its journal, serial number and base states: a second
// run there ends at once (level 208) before it reads or writes any of them.
// And for the time it scans an area, a run holds a lock on its position
// file of that area (Squish: the lastread file <path>.sql; JAM: <path>.nlr;
// *.MSG: <dir>/nalo.tim), so that runs from different directories, which
// share the positions, never scan one area at once.
//
// The locks are advisory fcntl locks of the open file (OFD locks): they go
// with the descriptor, so a run that dies, even by kill -9, leaves none
// behind, and a lock file left on disk keeps no run out. They belong to the
// open file rather than to the process, so the scan may open and close the
// position file as often as it needs to without losing the lock.
//
// Each lock covers one byte far beyond the end of any such file
// (RUN_LOCK_OFFSET): a lastread file is shared with a BBS and its users'
// entries lie in its first 256 KB, so a program that locks an entry, or
// reads and writes the file, is never kept waiting by a scan. The lock
// changes nothing on disk and does not make a file larger.
#ifndef NALO_SCANNER_RUNLOCK_H
#define NALO_SCANNER_RUNLOCK_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "util/fd.h"

class Env;

inline constexpr char RUN_LOCK_FILE[] = "nalo.lck";
// Below 2 GB, so that a file system with 32-bit lock offsets can hold it.
inline constexpr off_t RUN_LOCK_OFFSET = 0x7FFFFFF0;
inline constexpr off_t RUN_LOCK_LENGTH = 1;

// How long a run waits for another one to let an area go before it leaves
// the area for its next run; NALO_AREA_WAIT (whole seconds) changes it.
inline constexpr std::chrono::seconds AREA_WAIT_DEFAULT{10};
inline constexpr char AREA_WAIT_VARIABLE[] = "NALO_AREA_WAIT";

// The wait NALO_AREA_WAIT asks for (`value`: its text, or null); nothing
// when the text is not a number of seconds of at most a day.
std::optional<std::chrono::seconds> parse_area_wait(const char* value);

// Takes the run's lock on the directory it runs in, creating nalo.lck when
// it is not there; the descriptor holds it. Another run holding it ends this
// one with level 208; a lock file that cannot be opened with 204. Where the
// file system cannot lock, the run warns and goes on without the lock.
Fd lock_run_directory(Env* env);

// Whether another run holds the lock on the directory; asked without taking
// it (a dry run keeps no run out).
bool run_directory_locked(Env* env);

// The directory the run works in, for messages.
std::string run_directory();

enum class LockTaken {
    Held,       // the lock is ours until `fd` is closed
    Busy,       // another run kept it for the whole wait
    Unlockable  // the file system cannot lock (errno tells why)
};

// Takes the lock of a position file open for writing in `fd`, waiting at
// most `wait` for another run to let it go. `check_stop` is called between
// the tries, so that a stop signal is not held up by the wait.
LockTaken lock_position_file(const Fd& fd, std::chrono::milliseconds wait, void (*check_stop)());

#endif
