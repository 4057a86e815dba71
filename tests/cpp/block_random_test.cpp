// Randomized index bookkeeping across a pipeline of blocks.
//
// A harness drives several blocks the way a cache does (new entries go
// through the blocks in order, each block's departure is offered to the next)
// and mixes in reads, quantum moves in any direction, removals, clears,
// sketch aging and deep copies. Its model of key -> (block, index) is updated
// only from what the blocks report; after every step each recorded index must
// still read its own entry, and every key ever offered must be held exactly
// once or be accounted for as departed, removed or cleared. FIFO blocks are
// also checked against a model of their age order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "blocks/approximate_lru_block.h"
#include "blocks/cost_aware_lfu_block.h"
#include "blocks/fifo_block.h"
#include "primitives/count_min_sketch.h"

namespace corvane {
namespace {

// Picks the concrete block class in make_block, and also which checks apply: only FIFO blocks have
// their age order modelled, and LFU blocks are ranked by score instead of by last access.
enum class Kind { FIFO, ALRU, LFU };

// kinds and quanta are parallel, one element per block in pipeline order. The quanta must sum to
// cache_capacity / quantum, because check_invariants compares the total capacity after every step:
// main_cache has (2 + 6 + 8) * 16 = 256. At least two blocks are needed, since move_quantum draws
// a receiver other than the giver.
struct Config {
    const char* name;
    uint64_t cache_capacity;
    uint64_t quantum;
    std::vector<Kind> kinds;
    std::vector<uint64_t> quanta;
    unsigned seed;
};

// Without it gtest prints a Config as raw bytes, padding included, which
// reads uninitialised memory (valgrind reports it).
void PrintTo(const Config& config, std::ostream* os) {
    *os << config.name << " seed " << config.seed;
}

struct Location {
    size_t block;
    uint64_t idx;
};

// Clear and copy each get 6 of 1000 dice values, so about 18 of each are expected in a run. A much
// smaller count could fail the final check that every counted operation occurred.
constexpr int STEPS = 3000;

class BlockRandomTest : public ::testing::TestWithParam<Config> {
protected:
    // The sketch has to exist before the blocks, because make_block dereferences it for an LFU
    // block.
    void SetUp() override {
        const Config& config = GetParam();
        m_rng.seed(config.seed);
        m_sketch = std::make_unique<CountMinSketch>(0.01, 0.99);
        for (size_t b = 0; b < config.kinds.size(); ++b) {
            m_blocks.push_back(make_block(config.kinds[b], config.quanta[b]));
        }
        // Every block gets a slot so that m_ages can be indexed by block number; the slots of
        // blocks that are not FIFO stay empty.
        m_ages.resize(config.kinds.size());
    }

    std::unique_ptr<PipelineBlock> make_block(Kind kind, uint64_t quanta) {
        const Config& config = GetParam();
        switch (kind) {
            case Kind::FIFO:
                return std::make_unique<FIFOBlock>(config.cache_capacity, config.quantum, quanta);
            case Kind::ALRU:
                return std::make_unique<ALRUBlock>(config.cache_capacity, config.quantum, quanta);
            case Kind::LFU:
                return std::make_unique<CostAwareLFUBlock>(config.cache_capacity, config.quantum,
                                                           quanta, *m_sketch);
        }
        return nullptr;
    }

    Kind kind(size_t b) const { return GetParam().kinds[b]; }
    uint64_t quantum() const { return GetParam().quantum; }

    // A higher rank means more worth keeping. An LFU rank depends on the current state of the
    // sketch, so ranks are comparable only if no add or reduce happens between computing them.
    uint64_t rank(size_t b, const EntryData& e) const {
        return kind(b) == Kind::LFU ? calc_score(e, *m_sketch) : e.last_access;
    }

    // Uniform over 0 to n - 1, as the distribution includes both ends. n must be at least 1: for 0
    // the upper bound would wrap to the largest uint64_t.
    uint64_t random_below(uint64_t n) {
        return std::uniform_int_distribution<uint64_t>(0, n - 1)(m_rng);
    }

    // Records a key leaving the pipeline; a key leaves at most once.
    void depart(uint64_t key) { ASSERT_TRUE(m_departed.insert(key).second) << "key " << key; }

    // Takes key out of the model, checking it was recorded at (b, idx).
    void forget(uint64_t key, size_t b, uint64_t idx) {
        const auto found = m_model.find(key);
        ASSERT_NE(found, m_model.end()) << "key " << key << " was not held";
        ASSERT_EQ(found->second.block, b) << "key " << key;
        ASSERT_EQ(found->second.idx, idx) << "key " << key;
        m_model.erase(found);
        // The key may sit anywhere in the age list, since remove() picks entries of any age.
        // insert_new checks separately, before calling this, that an evicted key is at the front.
        if (kind(b) == Kind::FIFO) {
            auto& ages = m_ages[b];
            const auto pos = std::find(ages.begin(), ages.end(), key);
            ASSERT_NE(pos, ages.end());
            ages.erase(pos);
        }
    }

    // A new key enters at block 0; each departure is offered to the next
    // block with capacity; what leaves the last block leaves the pipeline.
    void insert_new() {
        // Keys are never reused, so a key ends up in at most one of the departed, removed and
        // cleared sets and their sizes can simply be added up.
        const uint64_t key = ++m_next_key;
        // One key in ten costs nothing and so scores 0 in a cost-aware block.
        const double cost =
            random_below(10) == 0 ? 0.0 : static_cast<double>(random_below(1000)) / 100.0;
        EntryData item{key, cost, random_below(6), ++m_clock};
        m_sketch->add(key);
        ++m_offered;
        for (size_t b = 0; b < m_blocks.size(); ++b) {
            PipelineBlock& block = *m_blocks[b];
            // A block without capacity is passed over and the same item goes on to the next one.
            // In all_in_fifo, the second and third blocks start out this way.
            if (block.capacity() == 0) {
                continue;
            }
            const auto [idx, departing] = block.insert_item(item);
            // A refusal leaves both the block and the model as they were, and item still holds the
            // entry to offer to the next block.
            if (idx == NOT_STORED) {
                ASSERT_TRUE(departing.has_value());
                ASSERT_EQ(departing->key, item.key) << "a refusal returns the item";
                ASSERT_NE(kind(b), Kind::FIFO) << "a FIFO block never refuses";
                continue;
            }
            ASSERT_LT(idx, block.capacity());
            if (departing) {
                if (kind(b) == Kind::FIFO) {
                    ASSERT_FALSE(m_ages[b].empty());
                    ASSERT_EQ(departing->key, m_ages[b].front()) << "the oldest leaves first";
                }
                // The newcomer takes over the slot of the entry it displaces, so the departing key
                // must have been recorded at the very index just returned.
                ASSERT_NO_FATAL_FAILURE(forget(departing->key, b, idx));
            } else {
                ASSERT_EQ(idx, block.size() - 1) << "a block with room appends";
            }
            m_model[item.key] = Location{b, idx};
            if (kind(b) == Kind::FIFO) {
                m_ages[b].push_back(item.key);
            }
            // Nothing was displaced, so the chain ends here and no key leaves the pipeline.
            if (!departing) {
                return;
            }
            item = *departing;
        }
        // Reached only when no block absorbed the last item. That is the latest displaced entry,
        // or the new key itself if every block with capacity refused it.
        depart(item.key);
    }

    // Picks a held entry by block and index; returns false when all are empty.
    bool pick_entry(size_t& b, uint64_t& idx) {
        std::vector<size_t> non_empty;
        for (size_t i = 0; i < m_blocks.size(); ++i) {
            if (m_blocks[i]->size() > 0) {
                non_empty.push_back(i);
            }
        }
        if (non_empty.empty()) {
            return false;
        }
        // The block is drawn first and the entry second, so entries of a nearly empty block are
        // picked more often than those of a full one.
        b = non_empty[random_below(non_empty.size())];
        idx = random_below(m_blocks[b]->size());
        return true;
    }

    // Changes an entry's rank in place, through the sketch and last_access. No index moves and
    // FIFO age is unaffected, so the model needs no update.
    void read() {
        size_t b = 0;
        uint64_t idx = 0;
        if (!pick_entry(b, idx)) {
            return;
        }
        EntryData* e = m_blocks[b]->get_entry(idx);
        m_sketch->add(e->key);
        e->last_access = ++m_clock;
    }

    void remove() {
        size_t b = 0;
        uint64_t idx = 0;
        if (!pick_entry(b, idx)) {
            return;
        }
        // The key is copied out first because another entry may occupy this index after the
        // removal.
        const uint64_t key = m_blocks[b]->get_entry(idx)->key;
        ASSERT_NO_FATAL_FAILURE(forget(key, b, idx));
        const PositionList moved = m_blocks[b]->remove_item(idx);
        ASSERT_LE(moved.size(), 1u);
        // At most one other entry may change its index to close the gap. The removed key has
        // already been forgotten, so reporting it here would fail the count check.
        for (const auto& [k, new_idx] : moved) {
            ASSERT_EQ(m_model.count(k), 1u);
            ASSERT_EQ(m_model[k].block, b);
            m_model[k].idx = new_idx;
        }
        ASSERT_TRUE(m_removed.insert(key).second);
    }

    // Only the entries go: the block must keep its capacity, or the total in check_invariants
    // would no longer match.
    void clear_block() {
        const size_t b = random_below(m_blocks.size());
        for (auto it = m_model.begin(); it != m_model.end();) {
            if (it->second.block == b) {
                ASSERT_TRUE(m_cleared.insert(it->first).second);
                it = m_model.erase(it);
            } else {
                ++it;
            }
        }
        m_ages[b].clear();
        m_blocks[b]->clear();
    }

    void move_quantum() {
        std::vector<size_t> givers;
        for (size_t i = 0; i < m_blocks.size(); ++i) {
            // Only a block with a whole quantum of capacity can give one. The list is never empty,
            // because capacities are multiples of the quantum and add up to a positive total.
            if (m_blocks[i]->capacity() >= quantum()) {
                givers.push_back(i);
            }
        }
        const size_t g = givers[random_below(givers.size())];
        // Draws from one block fewer and steps over the giver: with three blocks and g = 1, the
        // draws 0 and 1 become blocks 0 and 2.
        size_t r = random_below(m_blocks.size() - 1);
        r += r >= g ? 1 : 0;
        PipelineBlock& giver = *m_blocks[g];
        PipelineBlock& receiver = *m_blocks[r];

        std::map<uint64_t, uint64_t> ranks;  // giver's keys and their ranks before the move
        for (uint64_t i = 0; i < giver.size(); ++i) {
            const EntryData& e = *giver.get_entry(i);
            ranks[e.key] = rank(g, e);
        }
        const uint64_t n = giver.size();
        const uint64_t receiver_size = receiver.size();
        // The model is not updated for rotate(), so in the blocks other than the giver each entry
        // must still be readable at its recorded index afterwards.
        for (auto& block : m_blocks) {
            block->rotate();
        }
        const auto [first, second] = giver.move_quanta_to(receiver);

        // With a quantum of 16, a giver holding 40 entries hands over 16 and keeps 24, while one
        // holding 10 hands over all of them and second is empty.
        const uint64_t given = std::min(quantum(), n);
        ASSERT_EQ(first.size(), given);
        ASSERT_EQ(second.size(), n - given);
        // Shared by both loops. The keys are distinct, all come from the giver and number n in
        // total, so the two lists together name each of its entries exactly once.
        std::set<uint64_t> reported;
        for (const auto& [key, idx] : first) {
            ASSERT_EQ(ranks.count(key), 1u) << "moved key " << key << " was not in the giver";
            ASSERT_TRUE(reported.insert(key).second);
        }
        for (uint64_t i = 0; i < second.size(); ++i) {
            // Entries that stay are reported in index order, packed from 0 without gaps.
            ASSERT_EQ(second[i].second, i);
            ASSERT_EQ(ranks.count(second[i].first), 1u);
            ASSERT_TRUE(reported.insert(second[i].first).second);
        }

        if (kind(g) == Kind::FIFO) {
            auto& ages = m_ages[g];
            for (const auto& [key, idx] : first) {
                ASSERT_EQ(key, ages.front()) << "a FIFO block gives its oldest, oldest first";
                ages.pop_front();
            }
        } else if (n > quantum()) {
            // Selection at n - q: with n >= 2q the q best ranked all stay;
            // with q < n < 2q whatever stays is among the q best.
            std::vector<uint64_t> sorted;
            for (const auto& [key, key_rank] : ranks) {
                sorted.push_back(key_rank);
            }
            std::sort(sorted.begin(), sorted.end());
            // For q = 16 and n = 40 this is sorted[24], the lowest of the 16 best ranks, and no
            // moved entry may exceed it. For n = 20 it is sorted[4], and the 4 entries that stay
            // may not fall below it. Equal ranks pass either way.
            const uint64_t boundary = sorted[n - quantum()];
            if (n >= 2 * quantum()) {
                for (const auto& [key, idx] : first) {
                    EXPECT_LE(ranks[key], boundary) << "gave away one of the q best";
                }
            } else {
                for (const auto& [key, idx] : second) {
                    EXPECT_GE(ranks[key], boundary) << "kept one below the q best";
                }
            }
        }

        for (uint64_t i = 0; i < first.size(); ++i) {
            const auto& [key, idx] = first[i];
            ASSERT_EQ(idx, receiver_size + i) << "arrivals follow the receiver's own entries";
            // Overwrites the key's old location in the giver. If the receiver had 5 entries, the
            // arrivals are recorded at 5, 6 and so on.
            m_model[key] = Location{r, idx};
            if (kind(r) == Kind::FIFO) {
                // Arrivals count as the youngest in a FIFO receiver, whatever their age was in the
                // giver.
                m_ages[r].push_back(key);
            }
        }
        // Any entry that stayed may have a new index, so all of them are recorded again.
        for (const auto& [key, idx] : second) {
            m_model[key] = Location{g, idx};
        }
    }

    // Replaces every block (and the sketch) by a deep copy, as a cache copy does.
    void copy_all() {
        // Copied before the blocks so that the LFU copies are built on the new sketch and not on
        // the one about to be replaced.
        auto sketch = std::make_unique<CountMinSketch>(*m_sketch);
        std::vector<std::unique_ptr<PipelineBlock>> copies;
        for (size_t b = 0; b < m_blocks.size(); ++b) {
            m_blocks[b]->rotate();
            PipelineBlock& source = *m_blocks[b];
            switch (kind(b)) {
                case Kind::FIFO:
                    copies.push_back(std::make_unique<FIFOBlock>(dynamic_cast<FIFOBlock&>(source)));
                    break;
                case Kind::ALRU:
                    copies.push_back(std::make_unique<ALRUBlock>(dynamic_cast<ALRUBlock&>(source)));
                    break;
                case Kind::LFU:
                    copies.push_back(std::make_unique<CostAwareLFUBlock>(
                        dynamic_cast<CostAwareLFUBlock&>(source), *sketch));
                    break;
            }
            ASSERT_EQ(copies[b]->size(), source.size());
            ASSERT_EQ(copies[b]->capacity(), source.capacity());
            for (uint64_t i = 0; i < source.size(); ++i) {
                ASSERT_EQ(copies[b]->get_entry(i)->key, source.get_entry(i)->key);
            }
        }
        // The old blocks are destroyed before the sketch they were built with. Later steps run on
        // the copies alone, with the model unchanged, so a copy that still depended on its source
        // would be exposed.
        m_blocks = std::move(copies);
        m_sketch = std::move(sketch);
    }

    // Distinct keys each read back from their own index, and each block's size equals its number
    // of recorded keys, so model and blocks match one to one in both directions.
    void check_invariants() {
        const Config& config = GetParam();
        uint64_t total_capacity = 0;
        std::vector<uint64_t> held(m_blocks.size(), 0);
        for (const auto& [key, loc] : m_model) {
            ++held[loc.block];
            PipelineBlock& block = *m_blocks[loc.block];
            ASSERT_LT(loc.idx, block.size()) << "key " << key;
            ASSERT_EQ(block.get_entry(loc.idx)->key, key)
                << "block " << loc.block << " index " << loc.idx;
        }
        for (size_t b = 0; b < m_blocks.size(); ++b) {
            PipelineBlock& block = *m_blocks[b];
            ASSERT_EQ(block.size(), held[b]) << "block " << b << " holds unrecorded entries";
            ASSERT_LE(block.size(), block.capacity());
            ASSERT_EQ(block.capacity() % config.quantum, 0u);
            total_capacity += block.capacity();
            if (kind(b) == Kind::FIFO) {
                std::vector<uint64_t> by_age;
                // age_order() yields indices, oldest first. They are translated to keys because
                // indices can change while the order of the keys must not.
                for (uint64_t idx : dynamic_cast<FIFOBlock&>(block).age_order()) {
                    by_age.push_back(block.get_entry(idx)->key);
                }
                ASSERT_EQ(by_age, std::vector<uint64_t>(m_ages[b].begin(), m_ages[b].end()))
                    << "block " << b;
            }
        }
        ASSERT_EQ(total_capacity, config.cache_capacity);
        // Each offered key is in exactly one place: of 10 offered, 6 might be held, 2 departed, 1
        // removed and 1 cleared.
        ASSERT_EQ(m_model.size() + m_departed.size() + m_removed.size() + m_cleared.size(),
                  m_offered);
    }

    // The source of all randomness, seeded from the config, so a failing run can be repeated.
    // Adding or dropping a draw changes every later step.
    std::mt19937_64 m_rng;
    // Declared before m_blocks so that it is destroyed after the blocks built with it.
    std::unique_ptr<CountMinSketch> m_sketch;
    std::vector<std::unique_ptr<PipelineBlock>> m_blocks;
    std::unordered_map<uint64_t, Location> m_model;
    // Keys of each FIFO block, oldest first.
    std::vector<std::deque<uint64_t>> m_ages;
    std::set<uint64_t> m_departed;
    std::set<uint64_t> m_removed;
    std::set<uint64_t> m_cleared;
    uint64_t m_offered = 0;
    uint64_t m_next_key = 0;
    // Advanced by both inserts and reads, so no two entries share a last_access value.
    uint64_t m_clock = 0;
};

TEST_P(BlockRandomTest, ReportedIndicesStayCurrentAndNoEntryIsLost) {
    std::map<std::string, int> counts;
    for (int step = 0; step < STEPS; ++step) {
        const uint64_t dice = random_below(1000);
        if (dice < 550) {
            // An ASSERT inside a helper returns only from that helper. The wrapper stops the test
            // as well, before it goes on with a model that no longer matches. read() contains no
            // assertions and is called bare.
            ASSERT_NO_FATAL_FAILURE(insert_new()) << "step " << step;
            ++counts["insert"];
        } else if (dice < 700) {
            read();
            ++counts["read"];
        } else if (dice < 800) {
            ASSERT_NO_FATAL_FAILURE(move_quantum()) << "step " << step;
            ++counts["move"];
        } else if (dice < 980) {
            ASSERT_NO_FATAL_FAILURE(remove()) << "step " << step;
            ++counts["remove"];
        } else if (dice < 988) {
            // Aging the sketch changes LFU scores but no index, so only the invariant check
            // follows. This step is not counted.
            m_sketch->reduce();
        } else if (dice < 994) {
            ASSERT_NO_FATAL_FAILURE(clear_block()) << "step " << step;
            ++counts["clear"];
        } else {
            ASSERT_NO_FATAL_FAILURE(copy_all()) << "step " << step;
            ++counts["copy"];
        }
        ASSERT_NO_FATAL_FAILURE(check_invariants()) << "after step " << step;
    }
    // The run exercised every kind of step.
    for (const char* op : {"insert", "read", "move", "remove", "clear", "copy"}) {
        EXPECT_GT(counts[op], 0) << op;
    }
    EXPECT_GT(m_departed.size(), 0u);
}

std::vector<Config> configs() {
    using K = Kind;
    // The trailing 0 is a placeholder seed, replaced below. In all_in_fifo the other blocks can
    // gain capacity only through move_quantum.
    const std::vector<Config> shapes = {
        {"main_cache", 256, 16, {K::FIFO, K::ALRU, K::LFU}, {2, 6, 8}, 0},
        {"ghost_cache", 64, 4, {K::FIFO, K::ALRU, K::LFU}, {2, 6, 8}, 0},
        {"all_in_fifo", 64, 4, {K::FIFO, K::ALRU, K::LFU}, {16, 0, 0}, 0},
        {"lfu_first", 64, 4, {K::LFU, K::FIFO, K::ALRU}, {4, 8, 4}, 0},
        {"two_fifos", 32, 4, {K::FIFO, K::FIFO, K::ALRU}, {3, 3, 2}, 0},
        {"one_entry_quanta", 16, 1, {K::FIFO, K::ALRU, K::LFU}, {5, 5, 6}, 0},
    };
    std::vector<Config> all;
    for (const Config& shape : shapes) {
        for (unsigned seed : {1u, 2u}) {
            Config c = shape;
            c.seed = seed;
            all.push_back(c);
        }
    }
    return all;
}

// Gives names such as main_cache_seed1. They must be unique and use only letters, digits and
// underscores, so a new shape needs its own name in that form.
INSTANTIATE_TEST_SUITE_P(Configs, BlockRandomTest, ::testing::ValuesIn(configs()),
                         [](const ::testing::TestParamInfo<Config>& param_info) {
                             return std::string(param_info.param.name) + "_seed" +
                                    std::to_string(param_info.param.seed);
                         });

}  // namespace
}  // namespace corvane
