// Behaviour shared by the three pipeline blocks, run as one typed suite.
//
// The owning cache records only the indices a block reports, so most cases
// keep a key -> index model fed solely from the blocks' reports and check
// that every recorded index still reads its own entry.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "blocks/approximate_lru_block.h"
#include "blocks/cost_aware_lfu_block.h"
#include "blocks/fifo_block.h"
#include "death_test_support.h"
#include "primitives/count_min_sketch.h"

namespace corvane {
namespace {

// Eight quanta of 4 make up the cache. Small blocks reach the full state after a few inserts, and
// tests can afford to check each index after each step.
constexpr uint64_t CACHE_CAPACITY = 32;
constexpr uint64_t QUANTUM = 4;

using EntryTuple = std::tuple<uint64_t, double, uint64_t, uint64_t>;
using IndexModel = std::map<uint64_t, uint64_t>;  // key -> last reported index

// Gives entries an == and a printable form for gtest; tests that compare tuples thereby check key,
// cost, value and recency together.
EntryTuple as_tuple(const EntryData& e) {
    return {e.key, e.cost, e.value, e.last_access};
}

EntryData make_entry(uint64_t key, uint64_t last_access, double cost = 1.0, uint64_t value = 1) {
    return EntryData{key, cost, value, last_access};
}

// Index i of the block becomes position i of the result, so comparing two snapshots also compares
// where the entries sit.
std::vector<EntryTuple> snapshot(PipelineBlock& block) {
    std::vector<EntryTuple> entries;
    for (uint64_t i = 0; i < block.size(); ++i) {
        entries.push_back(as_tuple(*block.get_entry(i)));
    }
    return entries;
}

void expect_model(PipelineBlock& block, const IndexModel& model) {
    // Equal sizes and each modelled key found at its own index together mean that block and model
    // hold the same keys, with none left over on either side.
    ASSERT_EQ(block.size(), model.size());
    for (const auto& [key, idx] : model) {
        // Checked before get_entry, which aborts on an index past the end and would take the whole
        // test run with it.
        ASSERT_LT(idx, block.size()) << "key " << key;
        EXPECT_EQ(block.get_entry(idx)->key, key) << "recorded index " << idx;
    }
}

void apply(IndexModel& model, const PositionList& positions) {
    // Adds or overwrites, but does not erase: keys that left the block have to be removed by the
    // caller.
    for (const auto& [key, idx] : positions) {
        model[key] = idx;
    }
}

using testing_support::regex_quoted;

// Chooses a block at run time. The typed suite fixes one kind at compile time, and tests of moves
// need to pair it with each of the three.
enum class Kind { FIFO, ALRU, LFU };
constexpr Kind ALL_KINDS[] = {Kind::FIFO, Kind::ALRU, Kind::LFU};

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::FIFO:
            return "FIFO";
        case Kind::ALRU:
            return "ALRU";
        case Kind::LFU:
            return "CostAwareLFU";
    }
    return "?";
}

std::unique_ptr<PipelineBlock> make_kind(Kind kind, uint64_t quanta, CountMinSketch& sketch) {
    // Only the cost-aware block takes the sketch; the other two kinds ignore it. The return after
    // the switch is reached only by a value that is no enumerator.
    switch (kind) {
        case Kind::FIFO:
            return std::make_unique<FIFOBlock>(CACHE_CAPACITY, QUANTUM, quanta);
        case Kind::ALRU:
            return std::make_unique<ALRUBlock>(CACHE_CAPACITY, QUANTUM, quanta);
        case Kind::LFU:
            return std::make_unique<CostAwareLFUBlock>(CACHE_CAPACITY, QUANTUM, quanta, sketch);
    }
    return nullptr;
}

// How the suite builds and copies each kind; only the LFU block reads a sketch.
template <typename Block>
struct BlockTraits;

template <>
struct BlockTraits<FIFOBlock> {
    // Must equal what the block's get_name() returns;
    // NewBlockIsEmptyWithQuantaTimesQuantumCapacity compares the two. It also names the suite's
    // instances in the test output.
    static constexpr const char* NAME = "FIFO";
    static std::unique_ptr<FIFOBlock> make(uint64_t cache, uint64_t q, uint64_t quanta,
                                           CountMinSketch&) {
        return std::make_unique<FIFOBlock>(cache, q, quanta);
    }
    static std::unique_ptr<FIFOBlock> copy(const FIFOBlock& block, CountMinSketch&) {
        return std::make_unique<FIFOBlock>(block);
    }
};

template <>
struct BlockTraits<ALRUBlock> {
    static constexpr const char* NAME = "ALRU";
    static std::unique_ptr<ALRUBlock> make(uint64_t cache, uint64_t q, uint64_t quanta,
                                           CountMinSketch&) {
        return std::make_unique<ALRUBlock>(cache, q, quanta);
    }
    static std::unique_ptr<ALRUBlock> copy(const ALRUBlock& block, CountMinSketch&) {
        return std::make_unique<ALRUBlock>(block);
    }
};

template <>
struct BlockTraits<CostAwareLFUBlock> {
    static constexpr const char* NAME = "CostAwareLFU";
    static std::unique_ptr<CostAwareLFUBlock> make(uint64_t cache, uint64_t q, uint64_t quanta,
                                                   CountMinSketch& sketch) {
        return std::make_unique<CostAwareLFUBlock>(cache, q, quanta, sketch);
    }
    // The copy is given a sketch of its own instead of sharing the original's, so that offers to
    // one block need not change the counts the other reads.
    static std::unique_ptr<CostAwareLFUBlock> copy(const CostAwareLFUBlock& block,
                                                   CountMinSketch& sketch) {
        return std::make_unique<CostAwareLFUBlock>(block, sketch);
    }
};

template <typename Block>
class BlockContractTest : public ::testing::Test {
protected:
    using Traits = BlockTraits<Block>;

    std::unique_ptr<Block> make(uint64_t quanta, uint64_t cache = CACHE_CAPACITY,
                                uint64_t q = QUANTUM) {
        // Blocks built here read m_sketch, the same sketch the two-argument offer() counts into. A
        // block built on another sketch needs the three-argument form.
        return Traits::make(cache, q, quanta, m_sketch);
    }
    // A copy reads m_copy_sketch, as a copied cache's block reads that cache's sketch.
    std::unique_ptr<Block> copy_of(const Block& block) {
        return Traits::copy(block, m_copy_sketch);
    }

    // Offers an entry the way the owning cache does: its key is counted first.
    InsertResult offer(PipelineBlock& block, const EntryData& e) {
        return offer(block, e, m_sketch);
    }
    static InsertResult offer(PipelineBlock& block, const EntryData& e, CountMinSketch& sketch) {
        // The key is counted before the insert, so a block that reads the sketch sees the
        // newcomer's own count while it chooses. Twins need a sketch each: offering one entry to
        // both through a single sketch would count it twice.
        sketch.add(e.key);
        return block.insert_item(e);
    }

    // An entry with random recency, cost and value, so that policies have choices.
    EntryData varied_entry(uint64_t key) {
        // Recency falls in 1000 to 2000, cost in 1 to 1001 and value in 1 to 7. The order in which
        // the arguments draw from m_rng is up to the compiler, so tests may not expect particular
        // numbers, only compare what blocks do with the same entry.
        std::uniform_int_distribution<uint64_t> spread(0, 1000);
        return make_entry(key, 1000 + spread(m_rng), static_cast<double>(1 + spread(m_rng)),
                          1 + spread(m_rng) % 7);
    }

    // Fills a block that is not full with count entries from first_key on.
    IndexModel fill(PipelineBlock& block, uint64_t count, uint64_t first_key) {
        // The block needs at least count free places, since a departing entry fails the
        // expectation. The model covers only the entries added here, not any held before.
        IndexModel model;
        for (uint64_t k = 0; k < count; ++k) {
            const auto [idx, departing] = offer(block, varied_entry(first_key + k));
            EXPECT_FALSE(departing.has_value());
            model[first_key + k] = idx;
        }
        return model;
    }

    // Offers an entry to a full block and updates model from the report.
    void offer_to_full(PipelineBlock& block, IndexModel& model, const EntryData& e) {
        // Taken before the offer, because afterwards the victim's entry is overwritten and could
        // not be compared.
        const auto before = snapshot(block);
        const auto [idx, departing] = offer(block, e);
        ASSERT_TRUE(departing.has_value());
        // A refusal hands the newcomer back as the departing entry and must leave the block
        // untouched; the model stays as it is too.
        if (idx == NOT_STORED) {
            EXPECT_EQ(as_tuple(*departing), as_tuple(e));
            EXPECT_EQ(snapshot(block), before);
            return;
        }
        ASSERT_LT(idx, block.capacity());
        // Comes before model[departing->key], since operator[] would silently add a missing key
        // with index 0.
        ASSERT_EQ(model.count(departing->key), 1u) << "departing key was not held";
        EXPECT_EQ(model[departing->key], idx) << "the victim leaves the index the item takes";
        EXPECT_EQ(as_tuple(*departing), before[idx]);
        // One key leaves and one arrives at the same index, so the model keeps its size, as the
        // full block does.
        model.erase(departing->key);
        model[e.key] = idx;
    }

    // gtest builds a new fixture for each test, so the sequence starts again from this seed and
    // does not depend on which tests ran before.
    std::mt19937_64 m_rng{7};
    CountMinSketch m_sketch{0.01, 0.99};
    CountMinSketch m_copy_sketch{0.01, 0.99};
};

using BlockTypes = ::testing::Types<FIFOBlock, ALRUBlock, CostAwareLFUBlock>;

class BlockTypeNames {
public:
    // gtest calls this for each type to name the instance; the unnamed argument is the type's
    // position in the list, not needed here.
    template <typename Block>
    static std::string GetName(int) {
        return BlockTraits<Block>::NAME;
    }
};

TYPED_TEST_SUITE(BlockContractTest, BlockTypes, BlockTypeNames);

TYPED_TEST(BlockContractTest, NewBlockIsEmptyWithQuantaTimesQuantumCapacity) {
    struct Case {
        uint64_t cache, q, quanta;
    };
    for (const Case& c : {Case{32, 4, 0}, Case{32, 4, 1}, Case{32, 4, 3}, Case{32, 4, 8},
                          Case{256, 16, 2}, Case{64, 4, 16}}) {
        SCOPED_TRACE(testing::Message()
                     << "cache " << c.cache << " q " << c.q << " quanta " << c.quanta);
        // The fixture is a base class that depends on the template parameter, so its members are
        // found only through this-> or TestFixture::.
        auto block = this->make(c.quanta, c.cache, c.q);
        EXPECT_EQ(block->size(), 0u);
        EXPECT_EQ(block->capacity(), c.q * c.quanta);
        // Without quanta, size and capacity are both 0, so such a block has no room for an append.
        EXPECT_EQ(block->is_full(), c.quanta == 0) << "a block without quanta is full while empty";
        EXPECT_EQ(block->get_name(), TestFixture::Traits::NAME);
        EXPECT_EQ(block->quantum_size(), c.q);
    }
}

TYPED_TEST(BlockContractTest, AppendsAtNextIndexWhileNotFull) {
    auto block = this->make(3);
    std::vector<EntryTuple> inserted;
    // Three quanta of 4 give 12 places. is_full() is asked before each insert, the last time with
    // 11 entries held, and must turn true only after the twelfth.
    for (uint64_t i = 0; i < 12; ++i) {
        EXPECT_FALSE(block->is_full());
        const EntryData e = this->varied_entry(50 + i);
        const auto [idx, departing] = this->offer(*block, e);
        EXPECT_EQ(idx, i);
        EXPECT_FALSE(departing.has_value());
        inserted.push_back(as_tuple(e));
    }
    EXPECT_TRUE(block->is_full());
    EXPECT_EQ(snapshot(*block), inserted);
}

TYPED_TEST(BlockContractTest, FullBlockKeepsEveryStayingEntryAtItsReportedIndex) {
    auto block = this->make(5);
    IndexModel model = this->fill(*block, 20, 1);
    ASSERT_TRUE(block->is_full());
    // 300 offers meet 20 places, and the whole model is checked after each one, so a failure
    // appears at the offer that caused it and not many replacements later.
    for (uint64_t key = 100; key < 400; ++key) {
        this->offer_to_full(*block, model, this->varied_entry(key));
        ASSERT_NO_FATAL_FAILURE(expect_model(*block, model));
        ASSERT_TRUE(block->is_full());
    }
}

// Moves from this kind of block to every kind, for each fill state of giver
// and receiver: the lists must report every entry that moved (with its index
// in the receiver) and every entry still in the giver (indices 0, 1, ...).
TYPED_TEST(BlockContractTest, MoveReportsEveryEntryInAnyFillState) {
    // Giver and receiver start with capacities of 12 and 8. Five giver fills, three receiver fills
    // and three receiver kinds make 45 moves for each kind of giver.
    constexpr uint64_t GIVER_QUANTA = 3;
    constexpr uint64_t RECEIVER_QUANTA = 2;
    // Empty, under one quantum, one quantum or more but not full, full.
    const uint64_t giver_fills[] = {0, QUANTUM - 1, QUANTUM + 1, 2 * QUANTUM, 3 * QUANTUM};
    const uint64_t receiver_fills[] = {0, 2, 2 * QUANTUM};
    for (Kind receiver_kind : ALL_KINDS) {
        for (uint64_t giver_fill : giver_fills) {
            for (uint64_t receiver_fill : receiver_fills) {
                SCOPED_TRACE(testing::Message()
                             << "to " << kind_name(receiver_kind) << ", giver holds " << giver_fill
                             << ", receiver holds " << receiver_fill);
                auto giver = this->make(GIVER_QUANTA);
                auto receiver = make_kind(receiver_kind, RECEIVER_QUANTA, this->m_sketch);
                // Giver keys start at 100 and receiver keys at 200, so a key tells which block an
                // entry came from.
                this->fill(*giver, giver_fill, 100);
                this->fill(*receiver, receiver_fill, 200);
                std::map<uint64_t, EntryTuple> giver_entries;
                for (const auto& e : snapshot(*giver)) {
                    giver_entries[std::get<0>(e)] = e;
                }
                const auto receiver_before = snapshot(*receiver);

                giver->rotate();
                receiver->rotate();
                const auto [first, second] = giver->move_quanta_to(*receiver);

                // A giver holding 3 entries gives all 3, one holding 5 gives 4. The capacities
                // change by a full quantum in both cases, to 8 and 12.
                const uint64_t moved = std::min(QUANTUM, giver_fill);
                EXPECT_EQ(giver->capacity(), (GIVER_QUANTA - 1) * QUANTUM);
                EXPECT_EQ(receiver->capacity(), (RECEIVER_QUANTA + 1) * QUANTUM);
                ASSERT_EQ(first.size(), moved);
                ASSERT_EQ(giver->size(), giver_fill - moved);
                ASSERT_EQ(receiver->size(), receiver_fill + moved);

                // Shared by both loops below, so a key reported twice fails, whether within one
                // list or once in each.
                std::set<uint64_t> seen;
                for (uint64_t i = 0; i < first.size(); ++i) {
                    const auto [key, idx] = first[i];
                    // With 2 entries in the receiver and 5 in the giver, 4 arrive at indices 2 to
                    // 5 and the one that stays is reported at index 0.
                    EXPECT_EQ(idx, receiver_fill + i) << "arrivals follow the receiver's entries";
                    ASSERT_EQ(giver_entries.count(key), 1u) << "key " << key;
                    EXPECT_EQ(as_tuple(*receiver->get_entry(idx)), giver_entries[key]);
                    EXPECT_TRUE(seen.insert(key).second);
                }
                ASSERT_EQ(second.size(), giver->size());
                for (uint64_t i = 0; i < second.size(); ++i) {
                    const auto [key, idx] = second[i];
                    EXPECT_EQ(idx, i);
                    ASSERT_EQ(giver_entries.count(key), 1u) << "key " << key;
                    EXPECT_EQ(as_tuple(*giver->get_entry(idx)), giver_entries[key]);
                    EXPECT_TRUE(seen.insert(key).second);
                }
                EXPECT_EQ(seen.size(), giver_fill) << "every giver entry is reported once";
                // The receiver's own entries appear in neither list, so they have to keep their
                // indices: the owner would not hear of a change.
                for (uint64_t i = 0; i < receiver_before.size(); ++i) {
                    EXPECT_EQ(as_tuple(*receiver->get_entry(i)), receiver_before[i]);
                }
                // Both blocks go on appending after their entries.
                PipelineBlock* const both[] = {receiver.get(), giver.get()};
                for (PipelineBlock* block : both) {
                    // A full block would replace an entry or refuse the newcomer, so only blocks
                    // with room are asked to append. Key 900 may go into both, as they are
                    // separate blocks.
                    if (!block->is_full()) {
                        const uint64_t next = block->size();
                        EXPECT_EQ(this->offer(*block, this->varied_entry(900)).first, next);
                    }
                }
            }
        }
    }
}

TYPED_TEST(BlockContractTest, MovedBlocksKeepWorkingWhenFull) {
    // A full giver and a full receiver stay full across a move, and a later
    // full insert on either side still keeps every reported index.
    auto giver = this->make(2);
    auto receiver = this->make(2);
    IndexModel giver_model = this->fill(*giver, 8, 100);
    IndexModel receiver_model = this->fill(*receiver, 8, 200);
    // Replaces entries before the move, so that the giver is no longer in plain insertion order
    // when it selects what to give.
    for (uint64_t key = 300; key < 320; ++key) {
        this->offer_to_full(*giver, giver_model, this->varied_entry(key));
    }
    giver->rotate();
    receiver->rotate();
    const auto [first, second] = giver->move_quanta_to(*receiver);
    for (const auto& [key, idx] : first) {
        giver_model.erase(key);
        receiver_model[key] = idx;
    }
    // The second list names each entry still in the giver, so the model is rebuilt from it alone.
    // A missing report then shows as a difference in size instead of being hidden by an old index.
    giver_model.clear();
    apply(giver_model, second);
    // The giver holds 4 entries in 4 places, the receiver 12 in 12.
    EXPECT_TRUE(giver->is_full());
    EXPECT_TRUE(receiver->is_full());
    ASSERT_NO_FATAL_FAILURE(expect_model(*giver, giver_model));
    ASSERT_NO_FATAL_FAILURE(expect_model(*receiver, receiver_model));
    for (uint64_t key = 400; key < 460; ++key) {
        this->offer_to_full(*giver, giver_model, this->varied_entry(key));
        // The shift by 1000 keeps the receiver's keys apart from the giver's, so they are counted
        // separately in the shared sketch.
        this->offer_to_full(*receiver, receiver_model, this->varied_entry(key + 1000));
        ASSERT_NO_FATAL_FAILURE(expect_model(*giver, giver_model));
        ASSERT_NO_FATAL_FAILURE(expect_model(*receiver, receiver_model));
    }
}

TYPED_TEST(BlockContractTest, RemoveItemMovesOnlyTheLastEntryIntoTheHole) {
    auto block = this->make(2);
    IndexModel model = this->fill(*block, 8, 1);
    // Some full inserts first, so that removal meets replaced entries.
    for (uint64_t key = 20; key < 30; ++key) {
        this->offer_to_full(*block, model, this->varied_entry(key));
    }
    auto key_at = [&](uint64_t idx) {
        return block->get_entry(idx)->key;
    };
    auto remove_at = [&](uint64_t idx) {
        // Both keys are read before the removal, because afterwards the last entry sits in the
        // hole and the old last index is out of range.
        const uint64_t removed = key_at(idx);
        const uint64_t last = block->size() - 1;
        const uint64_t last_key = key_at(last);
        const PositionList moved = block->remove_item(idx);
        // Removing the last entry leaves no hole, so nothing moves and the list is empty.
        // Otherwise it holds one pair: the former last key and the index it now has.
        if (idx == last) {
            EXPECT_TRUE(moved.empty());
        } else {
            ASSERT_EQ(moved.size(), 1u);
            EXPECT_EQ(moved[0], std::make_pair(last_key, idx));
        }
        // The removed key goes first; the reported pair then overwrites the moved key's old index.
        // With 8 entries, removing index 3 changes the moved key's index from 7 to 3.
        model.erase(removed);
        apply(model, moved);
        expect_model(*block, model);
    };
    remove_at(3);                  // middle
    remove_at(0);                  // first
    remove_at(block->size() - 1);  // last
    EXPECT_EQ(block->size(), 5u);
    EXPECT_FALSE(block->is_full());

    // Room again: inserts append after the remaining entries.
    for (uint64_t key = 40; key < 43; ++key) {
        const auto [idx, departing] = this->offer(*block, this->varied_entry(key));
        // size() is read after the insert, so size() - 1 is the place just appended.
        EXPECT_EQ(idx, block->size() - 1);
        EXPECT_FALSE(departing.has_value());
        model[key] = idx;
    }
    ASSERT_TRUE(block->is_full());
    for (uint64_t key = 50; key < 60; ++key) {
        this->offer_to_full(*block, model, this->varied_entry(key));
    }
    ASSERT_NO_FATAL_FAILURE(expect_model(*block, model));

    std::mt19937 pick(3);
    // Removes down to the last entry, where first and last index coincide, and then checks that an
    // emptied block starts again at index 0.
    while (block->size() > 0) {
        remove_at(std::uniform_int_distribution<uint64_t>(0, block->size() - 1)(pick));
    }
    EXPECT_TRUE(model.empty());
    EXPECT_EQ(this->offer(*block, this->varied_entry(70)).first, 0u);
}

TYPED_TEST(BlockContractTest, CopyHoldsSameEntriesAndDrawsAlikeButIsIndependent) {
    auto original = this->make(6);
    IndexModel model = this->fill(*original, 24, 1);
    // Advance the generators of the sampling blocks before copying.
    for (uint64_t key = 100; key < 130; ++key) {
        this->offer_to_full(*original, model, this->varied_entry(key));
    }
    original->rotate();
    // The counts must be equal before the comparison starts, since a cost-aware copy reads this
    // sketch and would choose otherwise on different counts.
    this->m_copy_sketch = this->m_sketch;
    auto copy = this->copy_of(*original);

    EXPECT_EQ(snapshot(*copy), snapshot(*original));
    EXPECT_EQ(copy->capacity(), original->capacity());
    EXPECT_EQ(copy->get_name(), original->get_name());

    // The same offers give the same victims: the copy continues the
    // original's generator, it does not restart it.
    for (uint64_t key = 200; key < 260; ++key) {
        const EntryData e = this->varied_entry(key);
        // Each block's offer counts into its own sketch, so the two stay equal while they are
        // offered the same entries.
        const auto from_original = this->offer(*original, e, this->m_sketch);
        const auto from_copy = this->offer(*copy, e, this->m_copy_sketch);
        ASSERT_EQ(from_copy.first, from_original.first) << "key " << key;
        ASSERT_EQ(from_copy.second.has_value(), from_original.second.has_value());
        if (from_copy.second) {
            EXPECT_EQ(as_tuple(*from_copy.second), as_tuple(*from_original.second));
        }
    }
    ASSERT_EQ(snapshot(*copy), snapshot(*original));

    const auto original_entries = snapshot(*original);
    // Changes the copy by a removal, an insert into the free place and a write through get_entry.
    // The original must show none of them; the steps after that check the other direction.
    copy->remove_item(0);
    this->offer(*copy, this->varied_entry(300), this->m_copy_sketch);
    copy->get_entry(1)->last_access = 5;
    EXPECT_EQ(snapshot(*original), original_entries);

    const auto copy_entries = snapshot(*copy);
    original->get_entry(2)->cost = 12345.0;
    original->remove_item(4);
    EXPECT_EQ(snapshot(*copy), copy_entries);
}

// prefetch_next_insert only requests memory: a block asked for it at any
// moment (not full, full, twice in a row, before a removal, before a copy)
// makes exactly the choices of a twin that is never asked. 6 quanta of 4 is
// 24 entries, so a draw masks to 5 bits and rejects 8 outputs in 32: a
// sampling block that asks ahead must keep the output it drew for the next
// search, rejected or not.
TYPED_TEST(BlockContractTest, PrefetchingTheNextInsertChangesNoChoice) {
    // Built with the same arguments as m_sketch and fed the same keys, so that both blocks read
    // equal counts and a difference can only come from the prefetches.
    CountMinSketch asked_sketch{0.01, 0.99};
    auto plain = this->make(6);
    auto asked = TestFixture::Traits::make(CACHE_CAPACITY, QUANTUM, 6, asked_sketch);
    auto asked_copy = std::unique_ptr<TypeParam>();
    CountMinSketch copy_counts{0.01, 0.99};
    // Separate from m_rng, so the number of requests has no influence on the entries offered.
    std::mt19937_64 dice(11);
    const auto check_same = [&](const InsertResult& expected, const InsertResult& got,
                                uint64_t key) {
        ASSERT_EQ(got.first, expected.first) << "key " << key;
        ASSERT_EQ(got.second.has_value(), expected.second.has_value()) << "key " << key;
        if (got.second) {
            ASSERT_EQ(as_tuple(*got.second), as_tuple(*expected.second)) << "key " << key;
        }
    };
    uint64_t asked_while_full = 0;
    for (uint64_t key = 1; key <= 400; ++key) {
        if (key == 150) {
            // A copy made between a prefetch and the search it prepared.
            asked->prefetch_next_insert();
            // The plain twin is not rotated here, so the comparison also requires that rotating
            // changes no later choice.
            asked->rotate();
            copy_counts = asked_sketch;
            asked_copy = TestFixture::Traits::copy(*asked, copy_counts);
        }
        if (key % 97 == 0) {
            // Not full at the next insert: the prepared output waits.
            asked->prefetch_next_insert();
            // All the blocks hold the same entries at the same indices, so the same index removes
            // the same entry from each. For key 97 and 24 entries that is index 97 % 24 = 1.
            plain->remove_item(key % plain->size());
            asked->remove_item(key % asked->size());
            if (asked_copy) {
                asked_copy->remove_item(key % asked_copy->size());
            }
        }
        // Zero, one or two requests come before an insert, which covers no request as well as a
        // repeated one.
        for (uint64_t asks = dice() % 3; asks > 0; --asks) {
            // Counted before the request, because only a full block has a victim search ahead of
            // it.
            asked_while_full += asked->is_full() ? 1 : 0;
            asked->prefetch_next_insert();
        }
        if (asked_copy && dice() % 2 == 0) {
            asked_copy->prefetch_next_insert();
        }
        const EntryData e = this->varied_entry(key);
        const auto expected = this->offer(*plain, e, this->m_sketch);
        check_same(expected, this->offer(*asked, e, asked_sketch), key);
        if (asked_copy) {
            check_same(expected, this->offer(*asked_copy, e, copy_counts), key);
        }
    }
    EXPECT_EQ(snapshot(*asked), snapshot(*plain));
    EXPECT_EQ(snapshot(*asked_copy), snapshot(*plain));
    // The block is full from key 25 on except after the four removals, and a key brings one
    // request on average, so some 370 are expected. A low count would mean that the prepared
    // search was hardly tested.
    EXPECT_GT(asked_while_full, 100u);
}

TYPED_TEST(BlockContractTest, ClearKeepsCapacityAndRestartsAtIndexZero) {
    auto block = this->make(2);
    IndexModel model = this->fill(*block, 8, 1);
    for (uint64_t key = 20; key < 30; ++key) {
        this->offer_to_full(*block, model, this->varied_entry(key));
    }
    block->clear();
    EXPECT_EQ(block->size(), 0u);
    EXPECT_EQ(block->capacity(), 8u);
    EXPECT_FALSE(block->is_full());

    IndexModel refilled = this->fill(*block, 8, 100);
    for (const auto& [key, idx] : refilled) {
        // Key 100 goes to index 0 and key 107 to index 7.
        EXPECT_EQ(idx, key - 100) << "entries after clear start at index 0";
    }
    ASSERT_TRUE(block->is_full());
    // Nothing from before the clear comes back as an entry or a departure.
    for (uint64_t key = 200; key < 230; ++key) {
        const auto [idx, departing] = this->offer(*block, this->varied_entry(key));
        ASSERT_TRUE(departing.has_value());
        if (idx != NOT_STORED) {
            // A key from before the clear would lie between 1 and 29 and is not in refilled, so a
            // leftover entry fails here as soon as it departs.
            ASSERT_EQ(refilled.count(departing->key), 1u) << "departed " << departing->key;
            refilled.erase(departing->key);
            refilled[key] = idx;
        }
    }
    ASSERT_NO_FATAL_FAILURE(expect_model(*block, refilled));
}

TYPED_TEST(BlockContractTest, RotateKeepsEveryIndex) {
    auto block = this->make(3);
    auto other = this->make(2);
    IndexModel model = this->fill(*block, 12, 1);
    this->fill(*other, 8, 500);
    for (uint64_t key = 20; key < 50; ++key) {
        this->offer_to_full(*block, model, this->varied_entry(key));
    }
    // The first rotation meets a full block, the second one with 11 entries after a removal, the
    // third one that has exchanged a quantum with the other block.
    for (int round = 0; round < 3; ++round) {
        const auto before = snapshot(*block);
        block->rotate();
        EXPECT_EQ(snapshot(*block), before) << "round " << round;
        // Change the layout between rounds: a removal, a quantum out and back.
        if (round == 0) {
            block->remove_item(2);
        } else {
            other->rotate();
            // The block goes from 11 entries to 7 and the other from 8 to 12; the move back
            // restores both counts, though not necessarily the same entries.
            block->move_quanta_to(*other);
            other->move_quanta_to(*block);
        }
    }
}

// A fixture of its own, because gtest runs suites whose names end in DeathTest before the others.
// EXPECT_DEATH runs its statement in a child process, so the blocks here remain usable after an
// abort.
template <typename Block>
class BlockContractDeathTest : public BlockContractTest<Block> {};

TYPED_TEST_SUITE(BlockContractDeathTest, BlockTypes, BlockTypeNames);

TYPED_TEST(BlockContractDeathTest, GetEntryOutOfRangeAborts) {
    auto block = this->make(2);
    // The pattern is the text of the failed condition, quoted since it contains characters special
    // to a regex. Rewording that condition in the block means changing it here as well.
    EXPECT_DEATH(block->get_entry(0), regex_quoted("idx >= 0 && idx < m_arr.size()"));
    this->fill(*block, 3, 1);
    // The block has 8 places but holds 3 entries: the bound is the size, not the capacity.
    EXPECT_DEATH(block->get_entry(3), regex_quoted("idx >= 0 && idx < m_arr.size()"));
}

TYPED_TEST(BlockContractDeathTest, AcceptingBeyondTheCacheAborts) {
    // The receiver is empty but already has all 8 quanta. A ninth would raise its capacity to 36,
    // over the cache's 32, so the limit concerns capacity and not the entries held.
    auto receiver = this->make(CACHE_CAPACITY / QUANTUM);
    auto giver = this->make(1);
    this->fill(*giver, QUANTUM, 1);
    EXPECT_DEATH(giver->move_quanta_to(*receiver),
                 regex_quoted("this->m_curr_max_capacity <= this->m_cache_max_capacity"));
}

TYPED_TEST(BlockContractDeathTest, MovingFromABlockWithoutQuantaAborts) {
    // With a capacity of 0 the giver has no quantum to give. The receiver could take one, as 8 is
    // within 32, so it is the giver's condition that fails.
    auto giver = this->make(0);
    auto receiver = this->make(1);
    EXPECT_DEATH(giver->move_quanta_to(*receiver),
                 regex_quoted("m_curr_max_capacity >= m_quantum_size"));
}

}  // namespace
}  // namespace corvane
