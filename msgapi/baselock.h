// The advisory lock a change of a message base holds while it reads and
// writes the base, shared by the back ends.
#ifndef NALO_MSGAPI_BASELOCK_H
#define NALO_MSGAPI_BASELOCK_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include "util/fd.h"

// Takes a write lock on the bytes [start, start + len) of the open file,
// waiting at most `wait` for another writer to let it go: 0, or -1 with
// ErrLocked. On a file system that cannot lock, the change goes on as it
// would without the lock (0).
int32_t _LockBaseBytes(const Fd& fd, off_t start, off_t len, std::chrono::milliseconds wait);

// Lets the lock go.
void _UnlockBaseBytes(const Fd& fd, off_t start, off_t len);

#endif
