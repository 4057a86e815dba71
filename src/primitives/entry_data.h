#pragma once

#include <cstdint>
#include <type_traits>

namespace corvane {

// One cached entry. Plain data: blocks copy records between ring arrays with
// block copies, and a default-constructed record is all zeros.
struct EntryData {
    uint64_t key = 0;
    double cost = 0.0;
    uint64_t value = 0;
    // Wall-clock milliseconds since the Unix epoch of creation or last read.
    uint64_t last_access = 0;
};

static_assert(std::is_trivially_copyable_v<EntryData>);
static_assert(sizeof(EntryData) == 32);

}  // namespace corvane
