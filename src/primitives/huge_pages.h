#pragma once

#include <cstdint>
#include <memory>

namespace corvane {

// Large tables ask the kernel for 2 MiB pages. Tables read at random (the
// sketch's counters, the item indexes, the blocks' entry arrays, the
// package's slots and key index) hold about 150 MiB at 2^20 entries, far
// past what a TLB of 4 KiB pages reaches, so nearly every access of an
// evicting write walks the page tables. Where the kernel gives huge pages
// only on request (transparent huge pages set to "madvise", a common
// default), advising the tables of LARGE_TABLE_BYTES or more made an
// evicting set from Python 9-15% faster at 2^20 entries and a hit 4-12%
// (1.70-1.79 instead of 1.87-2.10 us a set); below 4 MiB a table has too
// few whole huge pages to matter.
//
// Advice only: it changes no value, and elsewhere than Linux it does
// nothing. Pages touched before the advice keep their small pages, so a
// table is advised before anything is written to it.
inline constexpr uint64_t LARGE_TABLE_BYTES = uint64_t{4} << 20;

// Advises the whole 2 MiB pages inside [p, p + bytes), if bytes is at least
// LARGE_TABLE_BYTES.
void advise_huge_pages(void* p, uint64_t bytes) noexcept;

// An uninitialised array of n T, advised as above. May throw bad_alloc.
template <typename T>
std::unique_ptr<T[]> make_table_for_overwrite(uint64_t n) {
    auto table = std::make_unique_for_overwrite<T[]>(n);
    advise_huge_pages(table.get(), n * sizeof(T));
    return table;
}

}  // namespace corvane
