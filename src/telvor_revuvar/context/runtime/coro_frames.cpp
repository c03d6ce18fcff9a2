// Memory for coroutine frames: the slow paths of the per-class free lists.
#include "runtime/coro_frames.hpp"

#include <new>

#if TV_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace tv::coro_frames {

constinit SizeClass size_classes[kClasses + 1];

// A frame of a kept class gets its class's whole size, so that any frame of the class can reuse
// it; and starts on a cache line, so that a frame touches no more lines than its size needs.
void* allocate_fresh(std::size_t size) {
    const std::size_t c = class_of(size);
    return ::operator new (c <= kClasses ? c * kGrain : size, std::align_val_t{kGrain});
}

void free_for_good(void* frame, std::size_t) noexcept {
    ::operator delete (frame, std::align_val_t{kGrain});
}

#if TV_ADDRESS_SANITIZER
void poison(void* frame, std::size_t size) noexcept {
    ASAN_POISON_MEMORY_REGION(frame, size);
}
void unpoison(void* frame, std::size_t size) noexcept {
    ASAN_UNPOISON_MEMORY_REGION(frame, size);
}
#endif

} // namespace tv::coro_frames
