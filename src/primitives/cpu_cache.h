#pragma once

#include <cstdint>

namespace corvane {

// A typical per-core (L2) cache. Tables at most this large stay resident
// between accesses, so requesting their memory ahead costs more than it saves;
// larger ones are where batching and prefetching pay off.
inline constexpr uint64_t PER_CORE_CACHE_BYTES = uint64_t{256} << 10;

}  // namespace corvane
