#include "util/mapping.h"

#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "util/env.h"

namespace {

// The copy in progress on this thread: where to go back to when its source
// faults, and the bytes it reads.
struct Guard {
    sigjmp_buf back;
    const char* from;
    const char* to;
};
thread_local Guard* volatile active_guard = nullptr;

struct sigaction program_action;  // SIGBUS as the program had it

void on_sigbus(int sig, siginfo_t* info, void* context) {
    Guard* guard = active_guard;
    const char* at = static_cast<const char*>(info->si_addr);
    if (guard && at >= guard->from && at < guard->to) {
        active_guard = nullptr;
        siglongjmp(guard->back, 1);
    }
    // Not a read of ours: what the program asked for.
    if (program_action.sa_flags & SA_SIGINFO) {
        program_action.sa_sigaction(sig, info, context);
    } else if (program_action.sa_handler != SIG_DFL && program_action.sa_handler != SIG_IGN) {
        program_action.sa_handler(sig);
    } else {
        // The default action, taken when the faulting access runs again
        // (an ignored SIGBUS of a fault would only come back for ever).
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(SIGBUS, &dfl, nullptr);
    }
}

void install_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = on_sigbus;
        // SA_NODEFER: the jump back leaves the signal mask as it was, with no
        // system call to save and restore it around every copy.
        action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &program_action);
    });
}

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

bool CopyFromMapping(void* dst, const void* src, std::size_t n) {
    if (n == 0) return true;
    Guard guard;
    guard.from = static_cast<const char*>(src);
    guard.to = guard.from + n;
    if (sigsetjmp(guard.back, 0) != 0) return false;
    active_guard = &guard;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(dst, src, n);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    active_guard = nullptr;
    return true;
}

bool MappedRange::Map(Env* env, int fd, uint64_t offset, std::size_t length) {
    Drop();
    if (length == 0) return true;
    install_handler();
    const uint64_t aligned = offset & ~uint64_t(page_size() - 1);
    const std::size_t total = length + std::size_t(offset - aligned);
    const void* base = env->Map(fd, off_t(aligned), total);
    if (!base) return false;
    env_ = env;
    base_ = base;
    base_length_ = total;
    data_ = static_cast<const uint8_t*>(base) + (offset - aligned);
    size_ = length;
    offset_ = offset;
    return true;
}

void MappedRange::Drop() {
    if (base_) (void)env_->Unmap(base_, base_length_);
    env_ = nullptr;
    base_ = nullptr;
    base_length_ = 0;
    data_ = nullptr;
    size_ = 0;
    offset_ = 0;
}
