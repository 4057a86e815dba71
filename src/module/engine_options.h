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
    // 1024 binds above 4096 entries and is the smallest cap that kept every
    // simulated hit ratio and miss cost within 0.5 points of uncapped ghosts
    // (mean of five draws of sampled keys; 512 moved a scan by 0.6).
    uint64_t max_ghost_capacity = 1024;
    // Seed of the XXH3 hash that picks the sampled keys. 0 is the shipped
    // choice; others draw other key samples, to measure sampling luck.
    uint64_t sampling_salt = 0;
    // Added to the seed (42) of the generator that draws the row multipliers
    // of the sketches of caches above 256 entries. 0 is the shipped choice;
    // others hash keys into other columns, to measure hashing luck: which
    // keys collide decides rankings where true counts tie.
    uint64_t sketch_salt = 0;
};

}  // namespace corvane
