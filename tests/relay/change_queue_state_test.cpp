// A user queue filled with a whole game state as text (or as a joined state of shared pieces)
// holds the same changes, compacts the same and writes the same bytes as one filled with the
// changes that text reads back as.
#include "base/restrict_warning.h"
#include "model/area.h"
#include "relay/change_queue.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::vector<std::string> lines(const model::ChangeQueue& queue) {
    std::vector<std::string> out;
    for (const model::ChangePtr& c : queue) out.push_back(c->line());
    return out;
}

model::ChangePtr change(const std::string& line) {
    auto c = std::make_shared<model::VintorArea_AChange>();
    EXPECT_TRUE(c->InitByString(line)) << line;
    return c;
}

// Changes of the objects the texts below hold, in every form compaction distinguishes.
std::string random_change(std::mt19937& rng) {
    static const char* objects[] = {"GLOBALS", "USER1", "user2", "BOARD", "A B", "NEW"};
    static const char* values[] = {"X", "USER_LIST", "NAME", "invisible", "CAMERA_X"};
    static const char* texts[] = {"1", "|3|", "k", "K", "|a|b|"};
    const std::string object = objects[rng() % 6];
    const std::string value = values[rng() % 5];
    const std::string text = texts[rng() % 5];
    switch (rng() % 8) {
        case 0:
            return "+ " + object;
        case 1:
            return "- " + object;
        case 2:
            return object + "." + value + " += " + text;
        case 3:
            return object + "." + value + " -= " + text;
        case 4:
            return object + "." + value + " r " + text;
        default:
            return object + "." + value + " = " + text;
    }
}

// The text form of an area whose values include the awkward ones: blanks at either end, empty,
// a CR or LF inside, a blank in a value name.
std::string area_text(std::mt19937& rng) {
    model::VintorArea area(model::ModelFlavor::relay);
    static const char* names[] = {"GLOBALS", "USER1", "USER2", "BOARD", "A B"};
    static const char* values[] = {"0",          "|1|2|",      " lead",      "trail ", "",
                                   "two\rlines", "lf\ninside", "plain text", "=",      "  "};
    const int objects = 1 + static_cast<int>(rng() % 5);
    for (int o = 0; o < objects; ++o) {
        model::VintorObject* object = area.NewObject(names[o]);
        if (!object) continue;
        const int count = static_cast<int>(rng() % 5);
        for (int v = 0; v < count; ++v) {
            VINTOR_BOGUS_RESTRICT_BEGIN
            const std::string name = rng() % 7 == 0 ? "VAL UE" : "V" + std::to_string(v);
            VINTOR_BOGUS_RESTRICT_END
            object->SetValue(name, values[rng() % 10], model::kSet, "");
        }
    }
    return area.ToString();
}

// Texts no area writes: irregular blanks, empty lines, lone CRs and LFs, lines that are not
// changes, renames in lower case, and none at all.
std::string odd_text(std::mt19937& rng) {
    static const char* pieces[] = {"+ GLOBALS\r\n",
                                   "GLOBALS.NAME = GLOBALS\r\n",
                                   "USER1.name = USER1\r\n",
                                   "USER1.X  =  5\r\n",
                                   "  BOARD.X = 1  \r\n",
                                   "\r\n",
                                   "   \r\n",
                                   "+   spaced\r\n",
                                   "not a change\r\n",
                                   "BOARD.Y = lone\r",
                                   "\nBOARD.Z = after lf\r\n",
                                   "BOARD.W = 2\n",
                                   "-  USER2\r\n",
                                   "A.B.NAME = dotted\r\n",
                                   "BOARD.NAME = BOARD\r\n",
                                   "BOARD.L r |k|\r\n",
                                   "no line end"};
    std::string text;
    const int count = static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) text += pieces[rng() % 17];
    return text;
}

// The text cut into pieces at random line ends (after CR LF), as a joined state holds it.
std::shared_ptr<const relay::JoinedState> joined(const std::string& text, std::mt19937& rng) {
    relay::StatePieces pieces;
    size_t from = 0;
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) {
        if (rng() % 3 != 0) continue;
        pieces.push_back(
            std::make_shared<const relay::StatePiece>(text.substr(from, at + 2 - from)));
        from = at + 2;
    }
    if (from < text.size())
        pieces.push_back(std::make_shared<const relay::StatePiece>(text.substr(from)));
    return std::make_shared<const relay::JoinedState>(std::move(pieces));
}

void expect_same(const relay::UserChangeQueue& state, const relay::UserChangeQueue& parsed,
                 const std::string& where) {
    ASSERT_EQ(lines(state.changes()), lines(parsed.changes())) << where;
    ASSERT_EQ(state.size(), parsed.size()) << where;
    ASSERT_EQ(state.bytes(), parsed.bytes()) << where;
    ASSERT_EQ(state.empty(), parsed.empty()) << where;
}

TEST(UserChangeQueueState, MatchesTheParsedStateThroughAppendsAndFlush) {
    std::mt19937 rng(20261222);
    for (int round = 0; round < 400; ++round) {
        const std::string text = round % 2 ? area_text(rng) : odd_text(rng);
        relay::UserChangeQueue state, parsed, shared;
        state.assign_state(text);
        parsed.assign(model::ParseChanges(text));
        shared.assign_joined(joined(text, rng));
        const std::string where = "round " + std::to_string(round);
        expect_same(state, parsed, where);
        expect_same(shared, parsed, where + " (joined)");
        const int steps = static_cast<int>(rng() % 100);
        for (int step = 0; step < steps; ++step) {
            const model::ChangePtr c = change(random_change(rng));
            state.append(c);
            parsed.append(c);
            shared.append(c);
            expect_same(state, parsed, where + " step " + std::to_string(step) + ": " + c->line());
            expect_same(shared, parsed, where + " (joined) step " + std::to_string(step));
        }
        std::string written, expected = "before|", from_shared;
        written = expected;
        from_shared = expected;
        state.take_lines(written);
        parsed.take_lines(expected);
        shared.take_lines(from_shared);
        EXPECT_EQ(written, expected) << where;
        EXPECT_EQ(from_shared, expected) << where;
        EXPECT_TRUE(shared.empty());
        EXPECT_TRUE(state.empty());
        EXPECT_EQ(state.bytes(), 0u);
    }
}

TEST(UserChangeQueueState, LargeStateKeepsItsLinesAndTheLastObjectStaysCompactable) {
    model::VintorArea area(model::ModelFlavor::relay);
    for (int u = 1; u <= 2000; ++u) {
        model::VintorObject* user = area.NewObject("User" + std::to_string(u));
        VINTOR_BOGUS_RESTRICT_BEGIN
        user->SetValue("User_Name", "u" + std::to_string(u), model::kSet, "");
        VINTOR_BOGUS_RESTRICT_END
        user->SetValue("Camera_x", "0", model::kSet, "");
    }
    const std::string text = area.ToString();
    relay::UserChangeQueue queue;
    queue.assign_state(text);
    EXPECT_EQ(queue.size(), 2000u * 5u);
    EXPECT_EQ(queue.bytes(), text.size());
    // The last object's values after its name may still be replaced; earlier ones may not.
    queue.append(change("USER2000.CAMERA_X = 7"));
    queue.append(change("USER1.CAMERA_X = 7"));
    EXPECT_EQ(queue.size(), 2000u * 5u + 1u);
    std::string out;
    queue.take_lines(out);
    const std::string tail =
        "USER2000.USER_NAME = u2000\r\nUSER2000.CAMERA_X = 7\r\n"
        "USER1.CAMERA_X = 7\r\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_EQ(out.substr(0, 200), text.substr(0, 200));
    EXPECT_TRUE(queue.empty());
}

}  // namespace
