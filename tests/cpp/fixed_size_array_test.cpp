/*
 * Checks a ring buffer of EntryData records by building small rings, running one or more
 * operations, and comparing the result with literal layouts or a std::deque model. rec() makes
 * recognisable records, push_keys() and push_pop() bring a ring to a known head, tail and size,
 * and ring_matches() then checks its positions and contents together. The later tests cover
 * rotation, moves between rings, clearing and copying. A seeded random run mixes the operations on
 * two rings, and a final table checks that broken preconditions abort with the expected
 * expression.
 */
#include "primitives/fixed_size_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "death_test_support.h"
#include "primitives/entry_data.h"

namespace corvane {
namespace {

using Array = FixedSizeArray<EntryData>;

// Every field derived from the key, so a record moved without one of its
// fields, or half-overwritten, is caught by same_record.
EntryData rec(uint64_t key) {
    // Key 5 gives {5, 5.25, 51, 5007}. Even key 0 gives a nonzero cost, value and last_access, so
    // a record made here is not mistaken for a zeroed slot.
    return EntryData{key, static_cast<double>(key) + 0.25, key * 10 + 1, key * 1000 + 7};
}

// Costs are compared exactly, without a tolerance, because records are only copied and moved here
// and their cost is never recomputed.
bool same_record(const EntryData& a, const EntryData& b) {
    return a.key == b.key && a.cost == b.cost && a.value == b.value &&
           a.last_access == b.last_access;
}

// Tells a zeroed slot from a stale one that still holds an old rec() record.
bool is_zero_record(const EntryData& r) {
    return r.key == 0 && r.cost == 0.0 && r.value == 0 && r.last_access == 0;
}

// Pushes in list order, so the first key ends up nearest the head. The caller must leave enough
// room, because a push on a full ring aborts.
void push_keys(Array& a, std::initializer_list<uint64_t> keys) {
    for (uint64_t k : keys) {
        a.push_tail(rec(k));
    }
}

// Logical order, read through operator[].
std::vector<uint64_t> keys_of(const Array& a) {
    // The keys are copied out, so the result stays usable after the ring reallocates or changes.
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < a.size(); ++i) {
        out.push_back(a[i].key);
    }
    return out;
}

// The ring invariants, plus: logical index i sits in slot (head + i) mod
// capacity, and the records there are the ones the model expects.
::testing::AssertionResult ring_matches(const Array& a, const std::deque<EntryData>& model) {
    // Positions are taken modulo the capacity, not slots(). This fits the small rings it is used
    // on, where the first allocation already covers the whole capacity; a ring that wraps at fewer
    // slots would not match.
    const uint64_t cap = a.capacity();
    // Equal sizes must be established first, since the loop below indexes the model by the ring's
    // size.
    if (a.size() != model.size()) {
        return ::testing::AssertionFailure() << "size " << a.size() << ", model " << model.size();
    }
    // Runs before any modulo: with a capacity of 0, head >= cap is true, so the function returns
    // before dividing by zero.
    if (a.size() > cap || a.head() >= cap || a.tail() >= cap) {
        return ::testing::AssertionFailure()
               << "out of range: size " << a.size() << " head " << a.head() << " tail " << a.tail();
    }
    // A full ring has tail == head: capacity 4, head 1 and size 4 give (1 + 4) % 4 = 1.
    if (a.tail() != (a.head() + a.size()) % cap) {
        return ::testing::AssertionFailure()
               << "tail " << a.tail() << " head " << a.head() << " size " << a.size();
    }
    // Equal head and tail can mean empty or full, so calc_size() has to agree with the stored size
    // in both states.
    if (a.calc_size() != a.size()) {
        return ::testing::AssertionFailure() << "calc_size " << a.calc_size();
    }
    // Rotated means only that head is not 0, so a drained ring whose head stopped at slot 2 is
    // both empty and rotated.
    if (a.empty() != (a.size() == 0) || a.is_full() != (a.size() == cap) ||
        a.is_rotated() != (a.head() != 0)) {
        return ::testing::AssertionFailure() << "state flags disagree with head/size";
    }
    for (uint64_t i = 0; i < a.size(); ++i) {
        const uint64_t slot = (a.head() + i) % cap;
        // Comparing addresses shows that operator[] refers to the slot itself and not to a copy.
        // With head 3 and capacity 5, logical 2 must be slot (3 + 2) % 5 = 0.
        if (a.find_index(i) != slot || &a[i] != a.data() + slot) {
            return ::testing::AssertionFailure() << "logical " << i << " not in slot " << slot;
        }
        if (!same_record(a[i], model[i])) {
            return ::testing::AssertionFailure()
                   << "logical " << i << " holds key " << a[i].key << ", model " << model[i].key;
        }
    }
    return ::testing::AssertionSuccess();
}

// Pushes keys 1..pushed, then pops `popped` from the head: the usual way a
// ring becomes rotated. (Filled in place: a rotated ring cannot be copied.)
void push_pop(Array& a, uint64_t pushed, uint64_t popped) {
    // Needs popped <= pushed <= capacity. For example, 5 pushed and 3 popped at capacity 5 leaves
    // keys 4 and 5 in slots 3 and 4, and the next push goes to slot 0.
    for (uint64_t k = 1; k <= pushed; ++k) {
        a.push_tail(rec(k));
    }
    for (uint64_t i = 0; i < popped; ++i) {
        a.pop_head();
    }
}

// Slots are allocated as entries arrive, not at construction.
TEST(FixedSizeArrayTest, NewArrayIsEmptyUnrotatedAndAllocatesNothing) {
    // A capacity of over 16 million entries makes an allocation at construction show up in slots()
    // and data().
    Array a(1u << 24);
    EXPECT_EQ(a.capacity(), 1u << 24);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.slots(), 0u);
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_TRUE(a.empty());
    EXPECT_FALSE(a.is_full());
    EXPECT_FALSE(a.is_rotated());
    EXPECT_EQ(a.head(), 0u);
    EXPECT_EQ(a.tail(), 0u);
}

// Pushes double the slots (at least MIN_SLOTS) up to the capacity; growing a
// rotated ring moves its entries to slot 0 in logical order.
TEST(FixedSizeArrayTest, SlotsGrowGeometricallyUpToTheCapacity) {
    constexpr uint64_t kCapacity = 100;
    Array a(kCapacity);
    std::deque<EntryData> model;
    std::vector<uint64_t> slots_seen;
    // The loop runs on size, not on k, because the pops and extra pushes at k == 20 change the
    // count. The keys from 1000 up do not collide with k, which ends at 93.
    for (uint64_t k = 1; a.size() < kCapacity; ++k) {
        a.push_tail(rec(k));
        model.push_back(rec(k));
        // Recorded only on change, so slots_seen holds one value per growth.
        if (slots_seen.empty() || slots_seen.back() != a.slots()) {
            slots_seen.push_back(a.slots());
        }
        // At this point 32 slots are allocated. Popping 5 and pushing 12 leaves 27 entries from
        // slot 5 to slot 31, so the next five pushes wrap into slots 0 to 4 before the ring has to
        // grow to 64.
        if (k == 20) {  // rotate it, so that the next growth has to unwrap it
            for (int i = 0; i < 5; ++i) {
                a.pop_head();
                model.pop_front();
            }
            for (uint64_t j = 0; j < 12; ++j) {
                a.push_tail(rec(1000 + j));
                model.push_back(rec(1000 + j));
            }
            ASSERT_TRUE(a.is_rotated());
        }
    }
    // The last step would double 64 to 128 but is cut to the capacity of 100.
    EXPECT_EQ(slots_seen, (std::vector<uint64_t>{16, 32, 64, 100}));
    EXPECT_TRUE(a.is_full());
    EXPECT_EQ(a.slots(), kCapacity);
    // Every logical index kept its entry through each growth.
    ASSERT_EQ(a.size(), model.size());
    for (uint64_t i = 0; i < a.size(); ++i) {
        ASSERT_TRUE(same_record(a[i], model[i])) << "logical " << i;
    }
}

TEST(FixedSizeArrayTest, ReserveMakesRoomOnceAndKeepsTheEntries) {
    Array a(1000);
    push_pop(a, 16, 3);  // 13 entries, rotated, every slot allocated so far
    ASSERT_TRUE(a.is_rotated());
    // Taken before reserve(), which moves the entries to new slots.
    const std::vector<uint64_t> before = keys_of(a);

    a.reserve(200);
    EXPECT_EQ(a.slots(), 200u);
    EXPECT_FALSE(a.is_rotated());
    EXPECT_EQ(keys_of(a), before);
    const EntryData* slots = a.data();
    // Starting from 13 entries, this fills exactly the 200 reserved slots, so one unexpected
    // reallocation would change data().
    for (uint64_t k = 100; a.size() < 200; ++k) {
        a.push_tail(rec(k));
    }
    EXPECT_EQ(a.data(), slots) << "pushes within the reservation do not reallocate";
    a.reserve(50);  // smaller than held: nothing to do
    EXPECT_EQ(a.slots(), 200u);
    // With 200 slots held, a need for 201 doubles them to 400, a limit of 300 caps that, and a
    // need for 150 already fits, so the count stays 200.
    EXPECT_EQ(a.growth_for(201, 1000), 400u);
    EXPECT_EQ(a.growth_for(201, 300), 300u);
    EXPECT_EQ(a.growth_for(150, 300), 200u);
}

TEST(FixedSizeArrayTest, QueueWrapsAroundTheLastSlot) {
    Array a(4);
    push_keys(a, {1, 2, 3, 4});
    EXPECT_TRUE(a.is_full());
    EXPECT_EQ(a.tail(), 0u);  // full: tail == head
    EXPECT_FALSE(a.is_rotated());

    EXPECT_TRUE(same_record(a.pop_head(), rec(1)));
    EXPECT_EQ(a.head(), 1u);
    EXPECT_TRUE(a.is_rotated());

    // Slot 0 was freed by the pop and tail is already 0, so the ring fills up again with head and
    // tail both at 1.
    a.push_tail(rec(5));
    EXPECT_EQ(a.data()[0].key, 5u);  // the freed first slot is reused
    EXPECT_TRUE(a.is_full());
    EXPECT_EQ(a.head(), 1u);
    EXPECT_EQ(a.tail(), 1u);
    EXPECT_TRUE(ring_matches(a, {rec(2), rec(3), rec(4), rec(5)}));

    // Drain across the wrap: head runs off the last slot back to 0.
    for (uint64_t k : {2, 3, 4}) {
        EXPECT_EQ(a.pop_head().key, k);
    }
    EXPECT_EQ(a.head(), 0u);
    EXPECT_TRUE(ring_matches(a, {rec(5)}));
    EXPECT_EQ(a.pop_head().key, 5u);
    EXPECT_TRUE(a.empty());
    // Empty looks like full by position alone: both are 1 again, as they were when the ring held
    // four entries.
    EXPECT_EQ(a.head(), a.tail());
}

TEST(FixedSizeArrayTest, PopTailRemovesNewestAcrossSlotZero) {
    // head at 2, newest entry (key 5) in slot 0, so the tail steps back over
    // the wrap.
    Array a(4);
    // Leaves keys 3 and 4 in slots 2 and 3, with tail wrapped to 0.
    push_pop(a, 4, 2);
    a.push_tail(rec(5));
    ASSERT_EQ(a.tail(), 1u);

    EXPECT_TRUE(same_record(a.pop_tail(), rec(5)));
    EXPECT_EQ(a.tail(), 0u);
    EXPECT_TRUE(ring_matches(a, {rec(3), rec(4)}));

    EXPECT_EQ(a.pop_tail().key, 4u);
    // Stepping back from tail 0 has to land on the last slot, 3, where key 4 was.
    EXPECT_EQ(a.tail(), 3u);
    EXPECT_TRUE(ring_matches(a, {rec(3)}));
    EXPECT_EQ(a.pop_tail().key, 3u);
    EXPECT_TRUE(a.empty());
}

TEST(FixedSizeArrayTest, ReplaceSwapsInPlaceAtLogicalIndex) {
    Array a(5);
    push_pop(a, 5, 3);
    push_keys(a, {6, 7});  // logical 4 5 6 7 over slots 3 4 0 1
    // Logical 2 is slot (3 + 2) % 5 = 0. The displaced record is returned, while head, tail and
    // the neighbours stay as they were.
    EXPECT_TRUE(same_record(a.replace(2, rec(60)), rec(6)));
    EXPECT_EQ(a.data()[0].key, 60u);
    EXPECT_TRUE(ring_matches(a, {rec(4), rec(5), rec(60), rec(7)}));
}

TEST(FixedSizeArrayTest, IndexAtOrPastSizeWrapsToFront) {
    Array a(8);
    push_pop(a, 7, 4);    // 5 6 7 in slots 4 5 6
    a.push_tail(rec(8));  // slot 7
    a.push_tail(rec(9));  // slot 0
    ASSERT_EQ(keys_of(a), (std::vector<uint64_t>{5, 6, 7, 8, 9}));

    struct Case {
        uint64_t index;
        uint64_t key;
    };
    // get_item accepts the capacity itself: 8 mod 5 = logical 3.
    for (Case c : {Case{0, 5}, Case{4, 9}, Case{5, 5}, Case{7, 7}, Case{8, 8}}) {
        // An index past the last entry is reduced by the size, not the capacity, so stale or
        // unused slots are not reached: 7 mod 5 = logical 2, which holds key 7.
        EXPECT_EQ(a.get_item(c.index).key, c.key) << "index " << c.index;
    }
    // operator[] wraps in the same way, but 7 is its largest index for capacity 8; unlike
    // get_item, it refuses the capacity itself.
    EXPECT_EQ(a[7].key, 7u);
}

TEST(FixedSizeArrayTest, CircularWalkRevisitsSmallArray) {
    // Five entries wrapped over the end of the slots (slots 4 5 0 1 2), so the
    // walk crosses both the slot wrap and the logical wrap.
    Array a(6);
    push_pop(a, 6, 4);
    push_keys(a, {7, 8, 9});
    ASSERT_EQ(keys_of(a), (std::vector<uint64_t>{5, 6, 7, 8, 9}));

    // Sixteen steps over five entries pass the logical end three times, so an entry is seen more
    // than once.
    const std::vector<uint64_t> expected_index = {3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3};
    auto it = a.partial_iterator(3);
    std::vector<uint64_t> seen_index;
    for (int step = 0; step < 16; ++step, ++it) {
        // The position keeps counting, here from 3 to 18, and is reduced by the size only to find
        // the entry.
        EXPECT_EQ(it.position(), 3u + static_cast<uint64_t>(step));
        const EntryData& r = *it;
        EXPECT_TRUE(same_record(r, a[it.position() % a.size()])) << "step " << step;
        seen_index.push_back(r.key - 5);  // key 5 is logical index 0
    }
    EXPECT_EQ(seen_index, expected_index);
}

TEST(FixedSizeArrayTest, IteratorWritesThroughToTheEntry) {
    Array a(4);
    // Keys 2, 3 and 4 stay in slots 1 to 3 and key 5 then takes slot 0, so logical 0 is not slot
    // 0.
    push_pop(a, 4, 1);
    a.push_tail(rec(5));
    auto it = a.partial_iterator(2);
    ++it;
    ++it;  // position 4 -> logical 0
    (*it).value = 99;
    EXPECT_EQ(a[0].value, 99u);
    // The untouched key shows that the write reached the right entry and changed only its value.
    EXPECT_EQ(a[0].key, 2u);
}

// A ring shape given as a recipe: push keys 1 to pushed, pop popped of them, then push
// then_pushed. The ring is built inside the test because a rotated one cannot be copied into the
// parameter.
struct RotateCase {
    const char* name;
    uint64_t capacity;
    uint64_t pushed;
    uint64_t popped;
    std::vector<uint64_t> then_pushed;
};

// googletest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const RotateCase& c, std::ostream* os) {
    *os << c.name;
}

class FixedSizeArrayRotateTest : public ::testing::TestWithParam<RotateCase> {};

TEST_P(FixedSizeArrayRotateTest, BringsHeadToSlotZeroKeepingOrderInPlace) {
    const RotateCase& c = GetParam();
    Array a(c.capacity);
    push_pop(a, c.pushed, c.popped);
    for (uint64_t k : c.then_pushed) {
        a.push_tail(rec(k));
    }
    // The model is read from the ring just before rotate(), so the checks below compare logical
    // order before and after.
    std::deque<EntryData> model;
    for (uint64_t i = 0; i < a.size(); ++i) {
        model.push_back(a[i]);
    }
    const EntryData* slots_before = a.data();

    a.rotate();

    EXPECT_EQ(a.data(), slots_before);  // rotated in place, no new slot array
    EXPECT_FALSE(a.is_rotated());
    EXPECT_EQ(a.head(), 0u);
    // Tail is size modulo capacity once head is 0, so a full ring gives 0 and not its size.
    EXPECT_EQ(a.tail(), a.is_full() ? 0u : a.size());
    EXPECT_TRUE(ring_matches(a, model));
    // Unrotated means data() is a plain array of the entries.
    for (uint64_t i = 0; i < a.size(); ++i) {
        EXPECT_TRUE(same_record(a.data()[i], model[i])) << "slot " << i;
    }
    // Still a working ring afterwards.
    if (!a.is_full()) {
        a.push_tail(rec(100));
        model.push_back(rec(100));
        EXPECT_TRUE(ring_matches(a, model));
    }
}

// The wrapped shapes differ in how the entries split around the last slot. WrappedFullLongTail has
// five entries in slots 2 to 6 and two in slots 0 and 1; WrappedFullLongHead has two in slots 5
// and 6 and five in slots 0 to 4. The full shapes leave no spare slot to shift through, and the
// last shape is empty with head at 2.
INSTANTIATE_TEST_SUITE_P(Shapes, FixedSizeArrayRotateTest,
                         ::testing::Values(RotateCase{"Unrotated", 6, 3, 0, {}},
                                           RotateCase{"UnrotatedFull", 4, 4, 0, {}},
                                           RotateCase{"Contiguous", 6, 4, 2, {}},
                                           RotateCase{"ContiguousUpToLastSlot", 4, 4, 1, {}},
                                           RotateCase{"Wrapped", 5, 5, 3, {6}},
                                           RotateCase{"WrappedFull", 4, 4, 2, {5, 6}},
                                           RotateCase{"WrappedFullLongTail", 7, 7, 2, {8, 9}},
                                           RotateCase{
                                               "WrappedFullLongHead", 7, 7, 5, {8, 9, 10, 11, 12}},
                                           RotateCase{"EmptyAwayFromSlotZero", 4, 2, 2, {}}),
                         [](const ::testing::TestParamInfo<RotateCase>& param_info) {
                             // The name becomes part of the test name, so it has to be unique and
                             // made of letters, digits or underscores.
                             return std::string(param_info.param.name);
                         });

TEST(FixedSizeArrayTest, UnrotatedRotateLeavesStaleSlotsAlone) {
    Array a(4);
    push_keys(a, {1, 2, 3});
    a.pop_tail();  // slot 2 keeps a stale record
    // Head is already 0, so rotate() has nothing to move and must not write to slots outside the
    // entries.
    a.rotate();
    EXPECT_EQ(a.data()[2].key, 3u);
    EXPECT_EQ(keys_of(a), (std::vector<uint64_t>{1, 2}));
}

TEST(FixedSizeArrayTest, PartialMoveSplitsSourceInOrder) {
    Array src(8);
    Array dst(8);
    push_keys(src, {1, 2, 3, 4, 5, 6});

    // The four oldest entries leave, and the remaining two shift down to slots 0 and 1, which
    // keeps head at 0 and puts tail at 2.
    src.partial_move_to(dst, 4);

    EXPECT_TRUE(ring_matches(dst, {rec(1), rec(2), rec(3), rec(4)}));
    EXPECT_TRUE(ring_matches(src, {rec(5), rec(6)}));
    EXPECT_FALSE(src.is_rotated());
    EXPECT_EQ(src.tail(), 2u);
}

TEST(FixedSizeArrayTest, PartialMoveAppendsAfterTargetEntries) {
    Array src(8);
    Array dst(8);
    push_keys(src, {1, 2, 3});
    push_keys(dst, {10, 11});

    // The moved entries go in from the target's tail, slot 2, and the target's own entries stay in
    // front.
    src.partial_move_to(dst, 2);

    EXPECT_TRUE(ring_matches(dst, {rec(10), rec(11), rec(1), rec(2)}));
    EXPECT_TRUE(ring_matches(src, {rec(3)}));
}

TEST(FixedSizeArrayTest, PartialMoveFillingTargetExactlyWrapsItsTail) {
    Array src(6);
    Array dst(6);
    push_keys(src, {1, 2, 3, 4, 5});
    push_keys(dst, {10, 11});

    // 2 + 4 fills all six slots, so the target's tail must become 0; a tail of 6 would lie outside
    // the ring.
    src.partial_move_to(dst, 4);

    EXPECT_TRUE(dst.is_full());
    EXPECT_EQ(dst.tail(), 0u);
    EXPECT_TRUE(ring_matches(dst, {rec(10), rec(11), rec(1), rec(2), rec(3), rec(4)}));
    EXPECT_TRUE(ring_matches(src, {rec(5)}));

    // The next queue step on the target reuses slot 0.
    EXPECT_EQ(dst.pop_head().key, 10u);
    dst.push_tail(rec(20));
    EXPECT_EQ(dst.data()[0].key, 20u);
    EXPECT_TRUE(ring_matches(dst, {rec(11), rec(1), rec(2), rec(3), rec(4), rec(20)}));
}

TEST(FixedSizeArrayTest, PartialMoveOfWholeSourceLeavesItEmptyAtSlotZero) {
    Array src(4);
    Array dst(8);
    push_keys(src, {1, 2, 3});

    src.partial_move_to(dst, 3);

    EXPECT_TRUE(src.empty());
    // Head must be back at 0, not just equal to tail, because a later move or copy from this ring
    // requires an unrotated source.
    EXPECT_EQ(src.head(), 0u);
    EXPECT_EQ(src.tail(), 0u);
    EXPECT_TRUE(ring_matches(dst, {rec(1), rec(2), rec(3)}));
    src.push_tail(rec(9));
    EXPECT_EQ(src.data()[0].key, 9u);
}

TEST(FixedSizeArrayTest, PartialMoveFromFullSource) {
    Array src(4);
    Array dst(4);
    push_keys(src, {1, 2, 3, 4});

    // A full source has tail 0 rather than head + size, so the layout check accepts it through its
    // size == slots branch. Removing one entry must then set tail to 3.
    src.partial_move_to(dst, 1);
    EXPECT_TRUE(ring_matches(src, {rec(2), rec(3), rec(4)}));
    EXPECT_FALSE(src.is_rotated());
    EXPECT_EQ(src.tail(), 3u);
    EXPECT_TRUE(ring_matches(dst, {rec(1)}));

    Array full(4);
    push_keys(full, {5, 6, 7, 8});
    Array empty_target(4);
    // Both wrap cases meet here: the source goes from full to empty and the target from empty to
    // full, and each has its tail at 0.
    full.partial_move_to(empty_target, 4);
    EXPECT_TRUE(full.empty());
    EXPECT_EQ(full.head(), 0u);
    EXPECT_TRUE(empty_target.is_full());
    EXPECT_TRUE(ring_matches(empty_target, {rec(5), rec(6), rec(7), rec(8)}));
}

TEST(FixedSizeArrayTest, PartialMoveFromEmptySourceChangesNothing) {
    Array src(4);
    Array dst(4);
    push_keys(dst, {10, 11, 12});

    // The count of 4 exceeds both the source's 0 entries and the target's single free slot, yet
    // the call does not abort.
    src.partial_move_to(dst, 4);  // count is not checked when there is nothing to move

    EXPECT_TRUE(ring_matches(src, {}));
    EXPECT_EQ(src.head(), 0u);
    EXPECT_TRUE(ring_matches(dst, {rec(10), rec(11), rec(12)}));
}

TEST(FixedSizeArrayTest, PartialMoveAfterRotatingAQueue) {
    // The way a FIFO-style ring gives away a quantum: rotate, then move.
    Array src(5);
    push_pop(src, 5, 3);
    push_keys(src, {6, 7, 8});  // 4 5 6 7 8, head at 3
    Array dst(5);
    push_keys(dst, {20});
    // Required before the move, which aborts when the source's head is not 0.
    src.rotate();

    src.partial_move_to(dst, 3);

    EXPECT_TRUE(ring_matches(dst, {rec(20), rec(4), rec(5), rec(6)}));
    EXPECT_TRUE(ring_matches(src, {rec(7), rec(8)}));
    EXPECT_FALSE(src.is_rotated());
}

TEST(FixedSizeArrayTest, ClearReleasesSlotsAndForgetsEntries) {
    Array a(4);
    push_keys(a, {1, 2, 3});
    // Moves head to 1, so clear() has to reset the position as well as the size.
    a.pop_head();
    a.clear();
    EXPECT_TRUE(a.empty());
    EXPECT_FALSE(a.is_rotated());
    EXPECT_EQ(a.tail(), 0u);
    EXPECT_EQ(a.slots(), 0u);
    EXPECT_EQ(a.data(), nullptr);

    a.push_tail(rec(9));
    EXPECT_EQ(a.data()[0].key, 9u);
    // Nothing from before the clear shows up as an entry, not even through
    // wrapping.
    EXPECT_EQ(a.get_item(1).key, 9u);
    // 4 is the capacity, the largest index get_item accepts; with one entry it reduces to logical
    // 0.
    EXPECT_EQ(a.get_item(4).key, 9u);
    auto it = a.partial_iterator(0);
    for (int step = 0; step < 16; ++step, ++it) {
        EXPECT_EQ((*it).key, 9u);
    }
}

TEST(FixedSizeArrayTest, CopyIsDeepAndZeroesSlotsPastSize) {
    Array src(6);
    push_keys(src, {1, 2, 3, 4, 5});
    src.pop_tail();
    src.pop_tail();  // slots 3 and 4 keep stale records 4 and 5

    Array copy(src);

    EXPECT_EQ(copy.capacity(), 6u);
    EXPECT_NE(copy.data(), src.data());
    EXPECT_TRUE(ring_matches(copy, {rec(1), rec(2), rec(3)}));
    // Slots 3 and 4 are stale in the source, so zeros here show that only live entries were
    // copied.
    for (uint64_t s = 3; s < 6; ++s) {
        EXPECT_TRUE(is_zero_record(copy.data()[s])) << "slot " << s;
    }
    // Changing the copy, both in place and by a push, must leave the source as it was.
    copy.replace(0, rec(50));
    copy.push_tail(rec(60));
    EXPECT_TRUE(ring_matches(src, {rec(1), rec(2), rec(3)}));
    EXPECT_TRUE(ring_matches(copy, {rec(50), rec(2), rec(3), rec(60)}));
}

TEST(FixedSizeArrayTest, CopyOfFullArrayKeepsTailAtZero) {
    Array src(3);
    push_keys(src, {1, 2, 3});
    // With tail equal to head, the copy has to take the size over rather than derive it from
    // positions, and must not set tail to 3.
    Array copy(src);
    EXPECT_TRUE(copy.is_full());
    EXPECT_EQ(copy.tail(), 0u);
    EXPECT_TRUE(ring_matches(copy, {rec(1), rec(2), rec(3)}));
}

// Random queue, index and transfer operations on two rings, checked after
// every step against two deques. Small capacities keep the wrap frequent.
TEST(FixedSizeArrayTest, RandomOperationsMatchDequeModel) {
    constexpr uint64_t kCapacity = 7;
    Array rings[2] = {Array(kCapacity), Array(kCapacity)};
    std::deque<EntryData> models[2];
    // A fixed seed with the standard-defined mt19937 sequence repeats the same steps on each run,
    // so a reported step number can be reproduced.
    std::mt19937 rng(2024);
    uint64_t next_key = 1;

    for (int step = 0; step < 4000; ++step) {
        const int w = static_cast<int>(rng() % 2);
        Array& a = rings[w];
        std::deque<EntryData>& m = models[w];
        // The shares are 35% push, 25% pop_head, 10% pop_tail, 10% replace, 5% rotate, 14% move
        // and 1% clear. A step whose precondition fails does nothing but is still checked.
        const uint32_t op = rng() % 100;
        if (op < 35) {
            if (!a.is_full()) {
                a.push_tail(rec(next_key));
                m.push_back(rec(next_key));
                ++next_key;
            }
        } else if (op < 60) {
            if (!a.empty()) {
                // The ring pops inside the assertion, while the model still has the expected
                // record at its front; the model pops afterwards.
                ASSERT_TRUE(same_record(a.pop_head(), m.front())) << "step " << step;
                m.pop_front();
            }
        } else if (op < 70) {
            if (!a.empty()) {
                ASSERT_TRUE(same_record(a.pop_tail(), m.back())) << "step " << step;
                m.pop_back();
            }
        } else if (op < 80) {
            if (!a.empty()) {
                // The empty() test above also keeps this modulo from dividing by zero.
                const uint64_t i = rng() % a.size();
                ASSERT_TRUE(same_record(a.replace(i, rec(next_key)), m[i])) << "step " << step;
                m[i] = rec(next_key);
                ++next_key;
            }
        } else if (op < 85) {
            a.rotate();
            ASSERT_FALSE(a.is_rotated()) << "step " << step;
        } else if (op < 99) {
            Array& to = rings[1 - w];
            std::deque<EntryData>& to_m = models[1 - w];
            // Both rings must have head 0, because the move refuses a rotated source or target.
            a.rotate();
            to.rotate();
            const uint64_t room = to.capacity() - to.size();
            const uint64_t limit = std::min<uint64_t>(a.size(), room);
            // Adding 1 includes both ends and keeps the divisor above zero. With 5 entries here
            // and 4 of 7 slots used in the target, room is 3 and count is 0 to 3.
            const uint64_t count = rng() % (limit + 1);
            a.partial_move_to(to, count);
            for (uint64_t i = 0; i < count && !m.empty(); ++i) {
                to_m.push_back(m.front());
                m.pop_front();
            }
            ASSERT_FALSE(a.is_rotated()) << "step " << step;
        } else {
            a.clear();
            m.clear();
        }
        // Both rings are checked because a move changes the two of them.
        for (int r = 0; r < 2; ++r) {
            ASSERT_TRUE(ring_matches(rings[r], models[r])) << "ring " << r << " step " << step;
        }
    }
}

using testing_support::DeathCase;

// The path and the function name are used as regex text, so they carry their own escapes, as in
// the operator\[\] row below. The expression is passed raw and escaped by report_regex.
std::string report(const std::string& function, const std::string& expr) {
    return testing_support::report_regex("src/primitives/fixed_size_array\\.h", function, expr);
}

TEST(FixedSizeArrayDeathTest, ViolatedPreconditionsAbortWithTheirExpression) {
    // Each action builds its own rings, so the rows do not depend on one another.
    const std::vector<DeathCase> cases = {
        {"push on full",
         [] {
             Array a(2);
             push_keys(a, {1, 2});
             a.push_tail(rec(3));
         },
         "push_tail", "!is_full()"},
        {"push on full rotated",
         [] {
             // The ring is full with head and tail both at 1, so fullness must be detected away
             // from slot 0.
             Array a(3);
             push_pop(a, 3, 1);
             a.push_tail(rec(4));
             a.push_tail(rec(5));
         },
         "push_tail", "!is_full()"},
        {"pop_head on empty",
         [] {
             Array a(2);
             a.pop_head();
         },
         "pop_head", "!empty()"},
        {"pop_head on drained",
         [] {
             // Here head and tail are both 2, so emptiness must not depend on head being 0.
             Array a(3);
             push_pop(a, 2, 2);
             a.pop_head();
         },
         "pop_head", "!empty()"},
        {"pop_tail on empty",
         [] {
             Array a(2);
             a.pop_tail();
         },
         "pop_tail", "!empty()"},
        {"replace at size",
         [] {
             // Reading index 2 would wrap to logical 0, but replace() accepts only the index of an
             // existing entry.
             Array a(4);
             push_keys(a, {1, 2});
             a.replace(2, rec(9));
         },
         "replace", "index < m_size"},
        {"subscript at capacity",
         [] {
             Array a(4);
             push_keys(a, {1});
             a[4] = rec(9);
         },
         "operator\\[\\]", "index < m_capacity"},
        {"get_item past capacity",
         [] {
             Array a(4);
             push_keys(a, {1});
             a.get_item(5);
         },
         "get_item", "index <= m_capacity"},
        {"iterator at size",
         [] {
             // The start must be an existing entry, although the position may run past the size
             // once the walk is under way.
             Array a(4);
             push_keys(a, {1, 2});
             a.partial_iterator(2);
         },
         "partial_iterator", "idx < m_size"},
        {"move more than source holds",
         [] {
             // The target has room for 8, so only the count <= m_size half fails, with 7 against
             // 6.
             Array src(8);
             Array dst(8);
             push_keys(src, {1, 2, 3, 4, 5, 6});
             src.partial_move_to(dst, 7);
         },
         "partial_move_to", "count <= m_size && other.m_size + count <= other.m_capacity"},
        {"move into target without room",
         [] {
             // The source holds enough, so the room half fails: 2 + 2 exceeds a capacity of 3.
             Array src(4);
             Array dst(3);
             push_keys(src, {1, 2, 3});
             push_keys(dst, {7, 8});
             src.partial_move_to(dst, 2);
         },
         "partial_move_to", "count <= m_size && other.m_size + count <= other.m_capacity"},
        {"move from rotated source",
         [] {
             // Head is 1 and the ring is not full, so both branches of the layout condition fail.
             Array src(4);
             push_pop(src, 3, 1);
             Array dst(4);
             src.partial_move_to(dst, 1);
         },
         "partial_move_to", "m_head == 0 && m_tail == m_head + m_size || m_size == m_slots"},
        {"move from full rotated source",
         [] {
             // Being full, this source passes the layout condition through size == slots, and the
             // separate check on head is what stops it.
             Array src(3);
             push_pop(src, 3, 1);
             src.push_tail(rec(4));
             Array dst(3);
             src.partial_move_to(dst, 1);
         },
         "partial_move_to", "m_head == 0 && !other.is_rotated()"},
        {"move into rotated target",
         [] {
             Array src(4);
             push_keys(src, {1});
             Array dst(4);
             push_pop(dst, 2, 1);
             src.partial_move_to(dst, 1);
         },
         "partial_move_to", "m_head == 0 && !other.is_rotated()"},
        {"copy of rotated",
         [] {
             Array src(4);
             push_pop(src, 3, 1);
             Array copy(src);
         },
         "FixedSizeArray", "!other.is_rotated()"},
        {"copy of drained ring away from slot zero",
         [] {
             // The ring holds no entries, but its head is 2, so the copy is refused all the same.
             Array src(4);
             push_pop(src, 2, 2);
             Array copy(src);
         },
         "FixedSizeArray", "!other.is_rotated()"},
    };
    for (const DeathCase& c : cases) {
        // The rows share one assertion, so the trace tells which of them failed.
        SCOPED_TRACE(c.name);
        // The action runs in a child process, so its abort does not end the test run. A row passes
        // only if that process dies and its error output matches the pattern.
        EXPECT_DEATH(c.action(), report(c.function, c.expr));
    }
}

}  // namespace
}  // namespace corvane
