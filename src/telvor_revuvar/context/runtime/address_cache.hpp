// The slot of a small table that an object's address points to.
// Plain arithmetic on addresses: uses no Python API.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv {

// The slot a key's address points to first, spread so that neighbouring addresses fall apart.
inline std::size_t address_slot(std::uintptr_t key, std::size_t slots) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 40) % slots;
}

} // namespace tv
