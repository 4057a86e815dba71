#pragma once

#include <cstdint>

namespace corvane {

// How a pipeline admits and ranks entries beyond the three blocks' own rules.
// All false is the pipeline of _corvane_cache_impl; EngineOptions::tuned()
// says which ones the package runs.
struct PipelineOptions {
    // The cost-aware block refuses a newcomer whose score only ties its
    // sampled victim's: on a loop every key scores alike, and swapping one
    // loop key for the next only trades a hit for a miss.
    bool refuse_ties = false;
    // An entry offered to the full approximate-LRU block enters only if its
    // score (cost x value x frequency) beats the score of the entry it would
    // push out; otherwise it goes on to the cost-aware block. A frequency
    // door between the FIFO and the recency block.
    bool lru_door = false;
    // With lru_door: the door also lets in an entry stamped more than this
    // many stamps after its victim, whatever they score (0: never). The
    // sketch ages slowly (every 2560 x capacity accesses), so entries that
    // were frequent long ago keep their scores and, without this, would hold
    // the recency block against every newcomer after the workload moved on.
    // Set for every cache of a controller by the controller
    // (EngineOptions::door_age_per_entry).
    uint64_t door_age = 0;
    // With lru_door: a victim stamped more than door_stale_age stamps before
    // the newcomer scores as if counted at most door_stale_count times (both
    // nonzero, or never). A key counted often over a life that has ended
    // (a burst, a window of fresh keys that moved on) would otherwise hold
    // the recency block against newer keys until door_age; capped, it still
    // outranks a newcomer seen once or twice, which is what the door is for.
    // Set for every cache of a controller by the controller
    // (EngineOptions::door_stale_age_per_entry).
    uint64_t door_stale_age = 0;
    uint32_t door_stale_count = 0;
    // With lru_door: the door stands aside while no block follows the
    // recency block (the cost-aware block has no quanta). An entry it
    // refused would then leave the cache, so the door would turn the last
    // block from a recency cache into one that keeps older keys counted more
    // often; on a sliding window of fresh keys, those are the keys about to
    // fall out of use. Measured on shift at 1,216 entries: in its recency
    // phases the split settles at FIFO 8 / recency 8 / cost-aware 0 quanta
    // and still hit 0.80-0.83 against LRU's 0.87-0.88, the door refusing
    // fresh keys seen twice or thrice against older ones seen more. The
    // study (ten draws of the sampled keys): misses 0.966 x the better
    // W-TinyLFU's (0.967 without), miss cost 0.937 x GDSF's (0.938), cells
    // worse than LRU 3 (4); shift at 1,216 28.5% misses instead of 30.3%
    // (LRU 27.9%), and no cell worse by more than 1.1% of its miss cost.
    bool door_opens_when_last = false;
    // The cost-aware block, and with lru_door the door, score a newcomer by
    // one access less than the sketch counts (but at least one) against the
    // entry it would push out, so that it must outscore that entry by more
    // than one access. On a loop longer than the cache every key is counted
    // about as often, and the key arriving has just been counted once more
    // than the residents the loop needs next: refusing ties alone still lets
    // it in, and the blocks swap loop keys for loop keys. The study (ten
    // draws of the sampled keys, with door_opens_when_last): trace-glimpse
    // at 256 entries 84.4% misses instead of 89.9% (W-TinyLFU 84.1%), the
    // last cell more than 5 points from the best; misses 0.967 x the better
    // W-TinyLFU's (0.966 without: x1.0011 over the cells, zipf and
    // trace-cpp giving back up to 2%), miss cost 0.937 x GDSF's (x0.9994),
    // cells worse than LRU 3 (3). The door's discount alone left
    // trace-glimpse 5.0 points behind (ten draws); the block's alone made 4
    // cells worse than LRU (five draws).
    bool discount_newcomer = false;
    // Columns of the frequency sketch per entry of capacity: 1, 2 or 4. Above
    // 1 every cache, however small, gets a growing sketch of this many
    // columns per entry it holds (7 rows of 16-bit counters, 14 bytes per
    // column); 1 keeps the 200-column sketch up to 256 entries and one
    // column per entry above. With one column per entry, thousands of
    // keys share each counter over a long trace, and their counts drown
    // the difference between keys of middling frequency.
    uint32_t sketch_width_per_entry = 1;
    // A hit adds to the sketch only if the entry went unused for at least
    // this many stamps (0: every hit counts). A count then measures how
    // often a key came back after a while rather than how many requests a
    // burst made: a key read ten times within one short window of use is
    // counted about once, as a key read once. Without it, keys that a
    // sliding window of fresh keys used many times, and then never again,
    // outrank the rarely read tail of a hot set in the cost-aware block for
    // as long as the sketch keeps their counts (it halves only every
    // 2560 x capacity additions). Set for every cache of a controller by
    // the controller (EngineOptions::recount_after_per_entry).
    uint64_t recount_after = 0;

    friend bool operator==(const PipelineOptions&, const PipelineOptions&) = default;
};

// The package hands the engine each cost times this: the engine's score is an
// integer product, trunc(cost x value x frequency), and the scale keeps costs
// down to about 1e-6 apart (0.001 and 0.002 score 1048 and 2097 per access).
// The simulator scales the same way when it replays the package's policy.
inline constexpr double PACKAGE_COST_SCALE = 1048576.0;

// Tunables of the controller, in one place. Default-constructed, they are
// the reference design that _corvane_cache_impl runs.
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

    // The rules of every pipeline, the main cache's and the ghosts'.
    PipelineOptions pipeline = {};
    // An adaptation compares each ghost's cost with the baseline ghost's,
    // which replays the same sampled keys at the same size, rather than with
    // the main cache's: sampling noise then cancels out of the comparison.
    bool adapt_against_baseline = false;
    // With adapt_against_baseline: a ghost's move is made only when the
    // ghost's saving per sampled access beats zero by this many standard
    // errors of the per-access differences between the ghost and the
    // baseline (which replay the same accesses). Where every split serves
    // alike, the cheapest of six noisy ghosts still looks cheaper most of
    // the time, and moves made on noise walk the split at random. 0 moves
    // on any saving.
    double adaptation_confidence = 0.0;
    // With adaptation_confidence: once a quarter of the adaptation period has
    // passed, a write adapts as soon as a ghost's saving beats zero by this
    // many standard errors, rather than at the period's end (0: only there).
    // When the workload changes, one ghost's saving stands out within a
    // fraction of a period, while noise rarely passes so high a bar; and a
    // cache of thousands of entries, whose period is 8 x capacity
    // operations, meets only a few periods in a trace. The study (five draws
    // of the sampled keys) tried 2.5 to 4 standard errors after an eighth,
    // a quarter or half of the period: all gave 0.969-0.971 x the better
    // W-TinyLFU's misses (0.974 without) and 0.938-0.939 x GDSF's miss cost
    // (0.940 without), and 7 cells worse than LRU (9 without); 3 after a
    // quarter is the middle of that plateau.
    double early_adaptation_confidence = 0.0;
    // Entries are stamped with a count of the cache's reads and writes
    // instead of the clock's milliseconds: a cache serving thousands of
    // requests per millisecond would otherwise stamp most entries alike,
    // and the approximate-LRU block would rank them by chance.
    bool count_operations = false;
    // With lru_door: PipelineOptions::door_age of every cache, the ghosts'
    // too, is this many times the main cache's capacity (0: never). The
    // ghosts see a sample of the keys but stamp with the main cache's clock,
    // so an entry is as stale in each. With count_operations a stamp is a
    // read or a write, and a cache-aside request is one of them (a hit the
    // read, a miss the write): 8 is a victim unused for the last 8 x
    // capacity requests. The study (three draws of the sampled keys) tried
    // 2, 4, 8 and 16. 8: cells below LRU 10 -> 8, 11 cells better by more
    // than a point (trace-mt-db at 768 entries 3.1 fewer misses per 100
    // requests, shift with Pareto costs at 608 4.8 less miss cost), 3
    // worse, loops with Pareto costs (at most 1.4). 4 left 5 cells below
    // LRU but made 9 worse by more than a point (loops, trace-glimpse,
    // trace-multi2, shift at 608 and 1216): it lets loop keys, unused for a
    // loop's length, go as if stale. 16 freed fewer cells than 8.
    uint64_t door_age_per_entry = 0;
    // With lru_door: PipelineOptions::door_stale_age of every cache is this
    // many times the main cache's capacity (0: never); the count is
    // pipeline.door_stale_count. The study tried counts 1 to 8 after 1 to 4
    // x capacity (five draws of the sampled keys, the best of them again
    // over ten): all of 4 to 8 after 2 or 3 x capacity gave 0.967 x the
    // better W-TinyLFU's misses (0.970 without) and 3 to 5 cells worse than
    // LRU (7 without); after 2 x capacity the miss cost rose to 0.940 x
    // GDSF's (0.938 without), after 3 it stayed. Lower counts (1 to 3) let
    // keys seen only a few times past stale victims, and trace-glimpse at
    // 256 entries fell further behind (7.3 to 10 points from the best, 5.7
    // without); an age of 1 x capacity cost miss cost (0.945). Once hits
    // count only after a while (recount_after_per_entry), counts are
    // smaller and the balance moved: over ten draws, count 3 after 2 x
    // capacity gave 0.961 / 0.934 and no cell worse than LRU, against
    // 0.960 / 0.932 and trace-sprite at 720 entries 1.1 points below LRU
    // for 4 after 3; 4 after 2, 2 after 2 and 3 after 3 each left 0 to 1
    // such cells with a point or less of margin elsewhere.
    uint64_t door_stale_age_per_entry = 0;
    // PipelineOptions::recount_after of every cache, the ghosts' too, is
    // this many times the main cache's capacity, rounded down (0: every hit
    // counts). With count_operations, 0.25 counts a hit only after a
    // quarter of the cache's capacity in requests without one. The study
    // (ten draws of the sampled keys): misses 0.960 x the better
    // W-TinyLFU's (0.967 without), miss cost 0.932 x GDSF's (0.937), cells
    // worse than LRU 1 (3): shift at 15,008 entries 7.1% misses instead of
    // 9.3% (LRU 7.3%), and with Pareto costs 3.2% of the cost missed
    // instead of 3.8% (LRU 3.6%); trace-mt-db at 3,824-19,088 entries 2-8%
    // fewer misses. Tried 1/16 to 2: from 1/16 to 3/8 alike (0.960-0.961 /
    // 0.932-0.933), at 1 and 2 loops and trace-cpp lost (0.964 / 0.939 and
    // 0.974 / 0.953, two cells far from the best).
    double recount_after_per_entry = 0.0;

    // The package's policy: every option the simulator study kept.
    static EngineOptions tuned() noexcept {
        EngineOptions options;
        options.pipeline = {.refuse_ties = true,
                            .lru_door = true,
                            .door_stale_count = 3,
                            .door_opens_when_last = true,
                            .discount_newcomer = true,
                            .sketch_width_per_entry = 4};
        options.adapt_against_baseline = true;
        options.adaptation_confidence = 1.0;
        options.early_adaptation_confidence = 3.0;
        options.count_operations = true;
        options.door_age_per_entry = 8;
        options.door_stale_age_per_entry = 2;
        options.recount_after_per_entry = 0.25;
        return options;
    }
};

}  // namespace corvane
