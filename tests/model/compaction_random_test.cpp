// Random sequences of area operations: the receiver of the compacted queue must end with the same
// objects and values as the receiver of every change.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "model/area.h"

namespace model {
namespace {

using Snapshot = std::vector<std::map<std::string, std::string>>;

// Objects and their values, ignoring the order of both.
Snapshot snapshot(const VintorArea& area) {
    Snapshot out;
    for (size_t i = 0; i < area.object_count(); ++i) {
        std::map<std::string, std::string> values;
        for (const auto& v : area.object_at(i).values()) values[v.theName] = v.theValue;
        out.push_back(std::move(values));
    }
    std::sort(out.begin(), out.end());
    return out;
}

template <class T, size_t N>
const T& pick(std::mt19937& rng, const T (&items)[N]) {
    return items[std::uniform_int_distribution<size_t>(0, N - 1)(rng)];
}

const char* const kObjects[] = {"A", "b", "C ", "d"};
const char* const kRenameTargets[] = {"A", "B", "C", "D", "E"};
const char* const kValueNames[] = {"X", "y", "L", "INVISIBLE"};
const char* const kValues[] = {"",   "|",   "|a|",   "|a",      "a|",      "abc",  "|A1|",
                               "a",  "k",   "|k|",   "|k1|kz|", "kz",      "|kz|", "|x|k",
                               "K1", "|K|", "|a|b|", "||",      "|k1|k2|", "k|k|"};
const char* const kItems[] = {"a", "k", "kz", "k1", "A", "", "b", "K"};
const char* const kKeys[] = {"", "k", "K", "a", "kz", "A", "k1"};
const char* const kRests[] = {"", "1", "2", "x", "z", "|"};

// One random operation on the source area.
void random_operation(std::mt19937& rng, VintorArea& area) {
    const int what = std::uniform_int_distribution<int>(0, 99)(rng);
    if (what < 8) {
        area.NewObject(pick(rng, kObjects));
        return;
    }
    if (what < 13) {
        area.RemoveObject(pick(rng, kObjects));
        return;
    }
    if (area.object_count() == 0) return;
    VintorObject& o =
        area.object_at(std::uniform_int_distribution<size_t>(0, area.object_count() - 1)(rng));
    if (what < 15) {
        // Renames only to a name no object has, as duplicate names are outside the guarantee.
        const char* target = pick(rng, kRenameTargets);
        if (area.GetObject(target) == nullptr) o.SetValue("name", target, kSet, "");
        return;
    }
    const char* name = pick(rng, kValueNames);
    const int type = std::uniform_int_distribution<int>(0, 40)(rng);
    if (type < 12) {
        o.SetValue(name, pick(rng, kValues), kSet, "");
    } else if (type < 20) {
        o.SetValue(name, pick(rng, kItems), kAdd, "");
    } else if (type < 26) {
        o.SetValue(name, pick(rng, kItems), kRemove, "");
    } else if (type < 40) {
        o.SetValue(name, pick(rng, kKeys), kSetEnd, pick(rng, kRests));
    } else {
        o.SetValue(name, pick(rng, kItems), 5, "");
    }
}

void apply(VintorArea& area, ChangeQueue& queue) {
    for (const auto& c : queue) area.Make_Change(*c);
    queue.clear();
}

TEST(CompactionRandom, CompactedQueueGivesTheSameObjectsAndValues) {
    size_t changes_total = 0;
    size_t changes_sent = 0;
    for (uint32_t seed = 1; seed <= 3000; ++seed) {
        std::mt19937 rng(seed);
        VintorArea source(ModelFlavor::game_server);
        VintorArea every(ModelFlavor::game_server);
        VintorArea compacted(ModelFlavor::game_server);
        // The same starting state in all three, built without reporting.
        for (int i = 0; i < 12; ++i) {
            std::mt19937 copy = rng;
            random_operation(rng, source);
            std::mt19937 again = copy;
            random_operation(copy, every);
            random_operation(again, compacted);
        }
        ASSERT_EQ(source.ToString(), every.ToString());

        ChangeQueue all;
        ChangeQueue queue;
        source.OnChange = [&](const ChangePtr& c) {
            all.push_back(c);
            append_compacted(queue, c);
        };
        const int steps = std::uniform_int_distribution<int>(10, 80)(rng);
        for (int step = 0; step < steps; ++step) {
            random_operation(rng, source);
            // A flush now and then, as a channel or the relay link does.
            if (std::uniform_int_distribution<int>(0, 30)(rng) == 0) {
                changes_total += all.size();
                changes_sent += queue.size();
                apply(every, all);
                apply(compacted, queue);
            }
        }
        changes_total += all.size();
        changes_sent += queue.size();
        apply(every, all);
        apply(compacted, queue);

        ASSERT_EQ(every.ToString(), source.ToString()) << "seed " << seed;
        ASSERT_EQ(snapshot(compacted), snapshot(source)) << "seed " << seed;
    }
    // The compaction did drop changes along the way.
    EXPECT_LT(changes_sent, changes_total * 9 / 10);
}

// A game that adds and removes one element in turn: each removal takes back the add before it,
// so a receiver that does not read holds nothing of it; unless the list held the element already
// (the add then made a second one, and the removal takes both).
TEST(CompactionAlternating, AddAndRemoveOfANewElementCancelOut) {
    struct Case {
        const char* list;
        size_t queued_after;  // after 1000 rounds
    };
    const Case cases[] = {{"|a|", 0}, {"|", 0}, {"|a|x|", 2000}, {"plain", 2000}};
    for (const Case& c : cases) {
        VintorArea source(ModelFlavor::relay);
        source.NewObject("L")->SetValue("ITEMS", c.list, kSet, "");
        VintorArea receiver(ModelFlavor::relay);
        receiver.NewObject("L")->SetValue("ITEMS", c.list, kSet, "");
        ChangeQueue queue;
        source.OnChange = [&](const ChangePtr& change) { append_compacted(queue, change); };
        VintorObject* list = source.GetObject("L");
        for (int round = 0; round < 1000; ++round) {
            list->SetValue("ITEMS", "x", kAdd, "");
            list->SetValue("ITEMS", "x", kRemove, "");
        }
        EXPECT_EQ(queue.size(), c.queued_after) << c.list;
        for (const ChangePtr& change : queue) receiver.Make_Change(*change);
        EXPECT_EQ(receiver.ToString(), source.ToString()) << c.list;
    }
}

}  // namespace
}  // namespace model
