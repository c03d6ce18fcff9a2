// Memory for coroutine frames. A synchronous twin runs its operation's coroutine body and throws
// the frame away at once, on every call; the heap's allocator costs more than the rest of the
// frame's upkeep there. Freed frames are kept on a short free list per size class instead and
// handed out again. Frames are made and destroyed with the GIL held (a frame's destruction runs
// the destructors of its Python objects), and the GIL guards the lists. A kept frame is raw
// memory: its locals were all destroyed before it was freed, so the lists own no Python objects.
// Uses no Python API; relies on the GIL being held wherever a frame is made or destroyed.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define TV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TV_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef TV_ADDRESS_SANITIZER
#define TV_ADDRESS_SANITIZER 0
#endif

namespace tv::coro_frames {

inline constexpr std::size_t kGrain = 64;    // size classes are multiples of this
inline constexpr std::size_t kClasses = 32;  // classes 1..32: frames of up to 2 KiB are kept
inline constexpr unsigned kKeptPerClass = 8; // room for nested and interleaved bodies

struct FreeFrame {
    FreeFrame* next;
};
struct SizeClass {
    FreeFrame* head = nullptr;
    unsigned kept = 0;
};
extern constinit SizeClass size_classes[kClasses + 1];

[[gnu::noinline]] void* allocate_fresh(std::size_t size);
[[gnu::noinline]] void free_for_good(void* frame, std::size_t size) noexcept;

inline std::size_t class_of(std::size_t size) {
    return (size + kGrain - 1) / kGrain;
}

#if TV_ADDRESS_SANITIZER
// Under AddressSanitizer a kept frame is poisoned, so a use after destruction is still caught.
void poison(void* frame, std::size_t size) noexcept;
void unpoison(void* frame, std::size_t size) noexcept;
#else
inline void poison(void*, std::size_t) noexcept {}
inline void unpoison(void*, std::size_t) noexcept {}
#endif

// The GIL is held.
inline void* allocate(std::size_t size) {
    const std::size_t c = class_of(size);
    if (c <= kClasses) {
        SizeClass& k = size_classes[c];
        if (FreeFrame* f = k.head) {
            unpoison(f, c * kGrain);
            k.head = f->next;
            --k.kept;
            return f;
        }
    }
    return allocate_fresh(size);
}

// The GIL is held; `size` is the one the frame was allocated with.
inline void release(void* frame, std::size_t size) noexcept {
    const std::size_t c = class_of(size);
    if (c <= kClasses && size_classes[c].kept < kKeptPerClass) {
        SizeClass& k = size_classes[c];
        auto* f = static_cast<FreeFrame*>(frame);
        f->next = k.head;
        k.head = f;
        ++k.kept;
        poison(f, c * kGrain);
        return;
    }
    free_for_good(frame, size);
}

} // namespace tv::coro_frames
