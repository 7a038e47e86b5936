/*
 * Checks a list that owns its items and finds their positions by integer key. Removing an item
 * fills the gap with the last one, so positions change and insertion order is lost; find() must
 * follow these moves and give the lowest position when keys are shared. Two small cases spell this
 * out, and a long pseudo-random run compares the list with a plain vector.
 */
#include "relay/indexed_list.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using List = relay::IndexedList<std::string>;

std::vector<std::string> order(const List& list) {
    std::vector<std::string> out;
    for (size_t i = 0; i < list.size(); ++i) out.push_back(list.at(i));
    return out;
}

void add(List& list, const std::string& name, int32_t key) {
    list.append(std::make_unique<std::string>(name), key);
}

TEST(IndexedList, RemovalMovesLastIntoGap) {
    List list;
    add(list, "g1", 1);
    add(list, "g2", 2);
    add(list, "g3", 3);
    // g3 moves from position 2 to 0. The returned pointer owns g1 until the end of the statement,
    // so it can still be read.
    EXPECT_EQ(*list.remove_at(0), "g1");
    EXPECT_EQ(order(list), (std::vector<std::string>{"g3", "g2"}));
    EXPECT_EQ(list.find(3), 0u);
    EXPECT_EQ(list.find(2), 1u);
    EXPECT_EQ(list.find(1), std::nullopt);
    list.remove_at(1);
    EXPECT_EQ(order(list), (std::vector<std::string>{"g3"}));
    list.remove_at(0);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.find(3), std::nullopt);
}

TEST(IndexedList, SharedKeysFindTheFirstPosition) {
    List list;
    add(list, "a", 1);
    add(list, "b", 2);
    add(list, "c", 3);
    list.rekey(2, 1);  // c renumbered to 1: a comes first
    EXPECT_EQ(list.find(1), 0u);
    EXPECT_EQ(list.find(3), std::nullopt);
    list.remove_at(0);  // c moves to position 0 and is now the first with key 1
    EXPECT_EQ(list.at(*list.find(1)), "c");
    // No item holds key 1 after this, so its lookup must come back empty; b keeps key 2 at
    // position 1.
    list.rekey(0, 7);
    EXPECT_EQ(list.find(1), std::nullopt);
    EXPECT_EQ(list.at(*list.find(7)), "c");
    EXPECT_EQ(list.key_at(1), 2);
}

TEST(IndexedList, MatchesAScanOverManyOperations) {
    List list;
    std::vector<std::pair<std::string, int32_t>> model;
    uint32_t seed = 12345;
    // The fixed seed repeats the same steps in each run. The unsigned arithmetic wraps by
    // definition, and the shift drops the low bits, which are the least random in such a
    // generator.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 1000; };
    for (int step = 0; step < 3000; ++step) {
        const uint32_t roll = next();
        if (roll < 450 || model.empty()) {
            const int32_t key = static_cast<int32_t>(next() % 40);
            add(list, std::to_string(step), key);
            model.emplace_back(std::to_string(step), key);
        } else if (roll < 800) {
            const size_t pos = next() % model.size();
            list.remove_at(pos);
            // Mirrors remove_at: the last entry overwrites the removed one, which is harmless when
            // both are the same entry.
            model[pos] = model.back();
            model.pop_back();
        } else {
            const size_t pos = next() % model.size();
            const int32_t key = static_cast<int32_t>(next() % 40);
            list.rekey(pos, key);
            model[pos].second = key;
        }
        for (int32_t key = 0; key < 40; ++key) {
            std::optional<size_t> expected;
            for (size_t i = 0; i < model.size(); ++i)
                if (model[i].second == key) {
                    expected = i;
                    break;
                }
            ASSERT_EQ(list.find(key), expected) << "step " << step << " key " << key;
        }
    }
    ASSERT_EQ(list.size(), model.size());
    for (size_t i = 0; i < model.size(); ++i) EXPECT_EQ(list.at(i), model[i].first);
}

}  // namespace
