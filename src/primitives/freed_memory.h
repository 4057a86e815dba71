#pragma once

#include <cstdint>

namespace corvane {

// Storage that grows by doubling frees its old arrays, and glibc keeps such
// memory resident: after the first large free it raises its mmap threshold
// (up to 32 MiB), so later large arrays come from the heap, and heap memory
// once freed stays in the process until something reuses it. For a cache
// grown to 2^20 entries that was about 30 bytes per entry of freed arrays.
// Growth reports here what it freed; once a MiB or more has been, free heap
// pages go back to the system (malloc_trim). Elsewhere than glibc, nothing.
// Thread-safe.
void note_freed_by_growth(uint64_t bytes) noexcept;

// How many times note_freed_by_growth has returned memory.
uint64_t freed_memory_returns() noexcept;

}  // namespace corvane
