// The C stack check of native code that can recurse: every operation's entry, each step of the
// internal walks and each nested coroutine send or throw. A deep enough recursion through native
// code ends with RecursionError, as the same Python code would, even in a thread whose stack is
// far smaller than the main thread's, where the interpreter's depth count alone comes too late.
// Relies on: PyThreadState.recursion_remaining, read and written in line by enter_frame and
// leave_frame (the counter Py_EnterRecursiveCall keeps in 3.11).
// Falls back to: Py_EnterRecursiveCall once the budget is spent; for the field itself none:
// 3.11 only, refused at build time by the version check in py.hpp.
#pragma once

#include <cstdint>

#include "runtime/py.hpp"

namespace tv {

namespace stack_detail {

// This thread's lowest usable stack address and the room kept free above it; `low` is 0 until
// the thread first asks. Initial-exec and constant-initialised: a thread-pointer-relative load on
// the hot path, with no call and no initialisation test.
struct ThreadStack {
    std::uintptr_t low;
    std::uintptr_t reserve;
};
extern thread_local constinit ThreadStack thread_stack __attribute__((tls_model("initial-exec")));

[[gnu::cold]] bool first_check(std::uintptr_t sp) noexcept;
[[gnu::cold]] void raise_exhausted(const char* where) noexcept;

[[gnu::always_inline]] inline std::uintptr_t stack_pointer() noexcept {
    std::uintptr_t sp;
#if defined(__x86_64__)
    asm volatile("mov %%rsp, %0" : "=r"(sp));
#elif defined(__aarch64__)
    asm volatile("mov %0, sp" : "=r"(sp));
#else
    sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
    return sp;
}

} // namespace stack_detail

// True when the current thread's C stack is used up to its reserve. A stack pointer outside the
// thread's own stack (code running on a stack of its own making) never counts as low.
[[gnu::always_inline]] inline bool stack_is_low() noexcept {
    const std::uintptr_t sp = stack_detail::stack_pointer();
    const stack_detail::ThreadStack& t = stack_detail::thread_stack;
    if (__builtin_expect(t.low == 0, 0)) return stack_detail::first_check(sp);
    return sp - t.low < t.reserve;
}

// 0 when there is stack to go on; otherwise RecursionError("maximum recursion depth
// exceeded<where>") is set and -1 returned. `where` reads like the interpreter's own, e.g.
// " while redacting nested data", or "".
[[gnu::always_inline]] inline int check_stack(const char* where) noexcept {
    if (__builtin_expect(!stack_is_low(), 1)) return 0;
    stack_detail::raise_exhausted(where);
    return -1;
}

// The same check for C++ bodies: throws the RecursionError.
[[gnu::always_inline]] inline void ensure_stack(const char* where) {
    if (__builtin_expect(check_stack(where) != 0, 0)) throw py::error_already_set();
}

// One frame of the interpreter's recursion budget, entered as Py_EnterRecursiveCall("") does it:
// the thread state when entered (leave with leave_frame), nullptr with RecursionError set. The
// counter is the thread state's own, read in line: the pair of calls into the interpreter cost
// twice as much on every operation. Only a spent budget takes the interpreter's own path, which
// also honours a limit raised meanwhile.
[[gnu::always_inline]] inline PyThreadState* enter_frame() noexcept {
    PyThreadState* ts = PyThreadState_Get();
    if (__builtin_expect(ts->recursion_remaining > 0, 1)) {
        --ts->recursion_remaining;
        return ts;
    }
    return Py_EnterRecursiveCall("") ? nullptr : ts;
}
[[gnu::always_inline]] inline void leave_frame(PyThreadState* ts) noexcept {
    ++ts->recursion_remaining;
}

} // namespace tv
