#pragma once

#include <cstdint>

namespace corvane {

// Tunables of the controller, in one place. The defaults are what ships;
// Python always gets them. Everything else in the engine stays a constant.
struct EngineOptions {
    // Largest ghost capacity, in entries; a positive multiple of 16 (the
    // ghosts' 16 quanta). Ghosts are a quarter of the main cache, fed one key
    // in four, until that quarter exceeds this; from there on they hold this
    // many entries and are fed keys at the rate max_ghost_capacity / main
    // capacity, so that they stay scaled-down models of the main cache.
    uint64_t max_ghost_capacity = uint64_t{1} << 22;
    // Seed of the XXH3 hash that picks the sampled keys. 0 is the shipped
    // choice; others draw other key samples, to measure sampling luck.
    uint64_t sampling_salt = 0;
};

}  // namespace corvane
