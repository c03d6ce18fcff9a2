// Small caches whose entries are found from the addresses of the objects they are kept for.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv {

// The slot a key's address points to first, spread so that neighbouring addresses fall apart.
inline std::size_t address_slot(std::uintptr_t key, std::size_t slots) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 40) % slots;
}

// The entry for a key in a table of `slots` entries: the one that `matches` within a window of
// a few slots from where the key points, else the window's first free one, else the window's
// first slot, which is then reused. Two hot keys whose addresses point to one slot would
// otherwise evict each other on every call.
template <class Entry, class Matches, class IsFree>
Entry& window_slot(Entry* table, std::size_t slots, std::uintptr_t key, Matches matches,
                   IsFree is_free) {
    constexpr std::size_t kWindow = 4;
    const std::size_t first = address_slot(key, slots);
    Entry* free_slot = nullptr;
    for (std::size_t k = 0; k < kWindow; ++k) {
        Entry& e = table[(first + k) % slots];
        if (matches(e)) return e;
        if (!free_slot && is_free(e)) free_slot = &e;
    }
    return free_slot ? *free_slot : table[first];
}

} // namespace tv
