/*
 * Holds relay::UserChangeQueue to the result of model::append_compacted on a plain
 * model::ChangeQueue. Both get the same random changes, and after each append their lines, sizes
 * and byte counts must agree; at the end of a round the text taken from the user queue must equal
 * the text of the plain one. A second test checks a long queue against positions worked out by
 * hand. Changes are built from text and compared as text.
 */
#include "relay/change_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// A line that does not parse fails the test through EXPECT but still returns the change, so the
// caller never gets a null pointer.
model::ChangePtr change(const std::string& line) {
    auto c = std::make_shared<model::VintorArea_AChange>();
    EXPECT_TRUE(c->InitByString(line)) << line;
    return c;
}

std::vector<std::string> lines(const model::ChangeQueue& queue) {
    std::vector<std::string> out;
    for (const model::ChangePtr& c : queue) out.push_back(c->line());
    return out;
}

// A random change among a few objects and values, in every form compaction distinguishes.
std::string random_line(std::mt19937& rng) {
    // A and a, name and NAME, k and K differ only in case, so the draws also compare how both
    // queues treat case.
    static const char* objects[] = {"A", "b", "USER1", "GLOBALS", "a"};
    static const char* values[] = {"X", "Y", "LIST", "name", "NAME"};
    static const char* texts[] = {"1", "2", "|k1|", "k", "K", "|a|b|"};
    const std::string object = objects[rng() % 5];
    const std::string text = texts[rng() % 6];
    switch (rng() % 9) {
        case 0:
            return "+ " + object;
        case 1:
            return "- " + object;
        case 2:
            return object + "." + values[rng() % 5] + " += " + text;
        case 3:
            return object + "." + values[rng() % 5] + " -= " + text;
        case 4:
            // The same drawn text stands on both sides, as in "A.X rk k".
            return object + "." + values[rng() % 5] + " r" + text + " " + text;
        default:
            return object + "." + values[rng() % 5] + " = " + text;
    }
}

TEST(UserChangeQueue, CompactsExactlyLikeTheModelQueue) {
    std::mt19937 rng(4711);
    for (int round = 0; round < 100; ++round) {
        model::ChangeQueue plain;
        relay::UserChangeQueue indexed;
        // Half the rounds start above the index threshold, as a new user's whole state does.
        const size_t start = round % 2 ? relay::UserChangeQueue::kIndexFrom + rng() % 40 : 0;
        model::ChangeQueue initial;
        // These go in without compaction, so the starting state may already hold changes that
        // later ones supersede; both queues start from the same list.
        for (size_t i = 0; i < start; ++i) initial.push_back(change(random_line(rng)));
        plain = initial;
        indexed.assign(initial);
        for (int step = 0; step < 150; ++step) {
            model::ChangePtr c = change(random_line(rng));
            // An area marks some adds as taking a new element, which a removal may cancel.
            if (c->SetType == model::kAdd && rng() % 2)
                const_cast<model::VintorArea_AChange&>(*c).value_was_list = true;
            model::append_compacted(plain, c);
            indexed.append(c);
            ASSERT_EQ(lines(indexed.changes()), lines(plain))
                << "round " << round << " step " << step << ": " << c->line();
            ASSERT_EQ(indexed.size(), plain.size());
            std::string plain_text;
            model::append_change_lines(plain, plain_text);
            ASSERT_EQ(indexed.bytes(), plain_text.size()) << "round " << round << " step " << step;
        }
        std::string text;
        indexed.take_lines(text);
        std::string expected;
        model::append_change_lines(plain, expected);
        EXPECT_EQ(text, expected);
        EXPECT_TRUE(indexed.empty());
        EXPECT_EQ(indexed.bytes(), 0u);
    }
}

TEST(UserChangeQueue, LongQueueDropsOnlyWhatIsSuperseded) {
    relay::UserChangeQueue queue;
    model::ChangeQueue state;
    for (int i = 0; i < 100; ++i) state.push_back(change("OBJ" + std::to_string(i) + ".V = 1"));
    queue.assign(state);
    queue.append(change("OBJ7.V = 2"));
    queue.append(change("- OBJ9"));
    EXPECT_EQ(queue.size(), 100u);
    const std::vector<std::string> now = lines(queue.changes());
    EXPECT_EQ(now[7], "OBJ8.V = 1");
    EXPECT_EQ(now[98], "OBJ7.V = 2");
    EXPECT_EQ(now[99], "- OBJ9");
}

}  // namespace
