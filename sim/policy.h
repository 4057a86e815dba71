#pragma once

#include <cstdint>

namespace corvane::sim {

// One cache replacement policy replayed on a trace of dense key ids.
//
// Every policy stores at most capacity() keys of unit size. access() is one
// cache-aside request: a hit if the key is stored; on a miss the policy
// decides whether to store the key and what to evict for it. Policies keep
// per-key arrays over the key space instead of hash maps: the runner renumbers
// every trace to 0..distinct-1 first.
class Policy {
public:
    virtual ~Policy() = default;

    // requires: key < the key space the policy was built with; cost >= 0.
    virtual bool access(uint64_t key, double cost) = 0;
    virtual uint64_t capacity() const noexcept = 0;
    // Number of keys stored; never above capacity().
    virtual uint64_t size() const noexcept = 0;
    // Aborts unless the policy's structures agree with each other.
    virtual void check_invariants() const = 0;
};

}  // namespace corvane::sim
