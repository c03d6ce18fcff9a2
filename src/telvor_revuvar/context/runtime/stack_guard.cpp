// Finding the current thread's stack bounds, once per thread, and raising on exhaustion.
// Uses only the public C API; the bounds come from glibc's pthread_getattr_np.
// Falls back to: no stack check in a thread whose bounds cannot be read.
#include "runtime/stack_guard.hpp"

#include <pthread.h>

#include <algorithm>

namespace tv::stack_detail {

constinit thread_local ThreadStack thread_stack __attribute__((tls_model("initial-exec"))) = {0, 0};

namespace {

// What stays free once the check trips: enough to raise and unwind, and for the caller's
// handlers to run (a logged warning, a Python except block), at a quarter of a small stack.
constexpr std::uintptr_t kMinReserve = 32 * 1024;
constexpr std::uintptr_t kMaxReserve = 256 * 1024;

ThreadStack find_thread_stack() noexcept {
    // Unknown bounds check nothing: no stack pointer is within 0 bytes above address 1.
    ThreadStack found{1, 0};
    pthread_attr_t attr;
    // The main thread too: glibc works its bounds out from the stack's mapping and its rlimit.
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return found;
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size) {
        found.low = reinterpret_cast<std::uintptr_t>(addr);
        found.reserve = std::clamp<std::uintptr_t>(size / 4, kMinReserve, kMaxReserve);
    }
    pthread_attr_destroy(&attr);
    return found;
}

} // namespace

bool first_check(std::uintptr_t sp) noexcept {
    thread_stack = find_thread_stack();
    return sp - thread_stack.low < thread_stack.reserve;
}

void raise_exhausted(const char* where) noexcept {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
}

} // namespace tv::stack_detail
