/*
 * Exercises a list of named objects that hold named text values, together with the change events
 * that edits report. The tests edit an area directly through NewObject, SetValue and RemoveObject,
 * or replay text lines through InitByString and Make_Change, and then compare the recorded lines
 * and the remaining objects. Names given to these calls are trimmed and upper-cased, while values
 * are kept as given. Debug lines and instance counts live in global diagnostics state, so the
 * tests that use them reset it before and after.
 */
#include "model/area.h"

#include "base/restrict_warning.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/diagnostics.h"

namespace model {
namespace {

// Collects the debug lines the area writes.
class LogCapture : public diag::DebugWindowView {
  public:
    // The diagnostics are global, so whatever an earlier test left is reset before this object
    // registers itself as the view.
    LogCapture() {
        diag::ResetDiagnostics();
        diag::SetStarted(true);
        diag::SetDebugWindow(true);
        diag::SetDebugWindowView(this);
    }
    // Unregisters first, so the global state holds no pointer to this object once it is gone.
    ~LogCapture() override {
        diag::SetDebugWindowView(nullptr);
        diag::ResetDiagnostics();
        diag::SetStarted(false);
    }
    void AddText(std::string_view text) override { lines.emplace_back(text); }
    std::vector<std::string> lines;
};

// An area whose reported changes are recorded as lines.
struct Recorded {
    explicit Recorded(ModelFlavor flavor = ModelFlavor::relay) : area(flavor) {
        // The handler captures this, so a Recorded must stay where it was built; a copy's handler
        // would still write into the original.
        area.OnChange = [this](const ChangePtr& c) {
            changes.push_back(c);
            lines.push_back(c->line());
        };
    }
    VintorArea area;
    ChangeQueue changes;
    std::vector<std::string> lines;
};

// Walks by position and not by name, which makes the order left behind by removals visible.
std::vector<std::string> names_in_order(const VintorArea& area) {
    std::vector<std::string> out;
    for (size_t i = 0; i < area.object_count(); ++i) out.push_back(area.object_at(i).name());
    return out;
}

TEST(Area, NewObjectNormalisesNameAndRefusesDuplicates) {
    LogCapture log;
    Recorded r;
    VintorObject* chess = r.area.NewObject("  chess ");
    ASSERT_NE(chess, nullptr);
    EXPECT_EQ(chess->GetValue("name", kReadValue, ""), "CHESS");
    // Creation gives an object NAME and INVISIBLE before any other value, which is why later tests
    // expect two more values than they set.
    EXPECT_EQ(chess->GetValue("Invisible", kReadValue, ""), "*");
    EXPECT_EQ(r.area.GetObject("Chess"), chess);
    EXPECT_EQ(r.area.NewObject("CHESS"), nullptr);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"ERROR: object CHESS still exists"}));
    EXPECT_EQ(r.area.NewObject(" chess"), nullptr);
    EXPECT_EQ(log.lines.back(), "ERROR: object  chess still exists");  // as given
    // Only the creation is reported; its NAME and INVISIBLE travel with it.
    EXPECT_EQ(r.lines, (std::vector<std::string>{"+ CHESS"}));
}

TEST(Area, TextFormOfTheArea) {
    VintorArea area;
    area.NewObject("Globals")->SetValue("User_List", "|", kSet, "");
    EXPECT_EQ(area.ToString(),
              "+ GLOBALS\r\nGLOBALS.NAME = GLOBALS\r\nGLOBALS.INVISIBLE = *\r\n"
              "GLOBALS.USER_LIST = |\r\n");
    VintorObject* o = area.NewObject("b");
    o->SetValue("score", "5", kSet, "");
    EXPECT_EQ(o->GetValue("SCORE", kReadValue, ""), "5");
    EXPECT_EQ(o->ToString(false), "B.NAME = B\r\nB.INVISIBLE = *\r\nB.SCORE = 5\r\n");
    // Values keep their blanks and line breaks; nothing is escaped.
    o->SetValue("x", "  two\r\nlines", kSet, "");
    EXPECT_NE(area.ToString().find("B.X =   two\r\nlines\r\n"), std::string::npos);
}

TEST(Area, SetTypesOnExistingAndMissingValues) {
    VintorArea area;
    VintorObject* o = area.NewObject("o");
    // The steps share one object, so a row starts from what earlier rows of the same name left:
    // "n" grows to |3|4| and then loses its 3.
    const struct {
        const char* name;
        const char* value;
        int32_t type;
        const char* rest;
        const char* expected;
    } steps[] = {
        {"n", "3", kAdd, "", "|3|"},
        {"n", "4", kAdd, "", "|3|4|"},
        {"n", "3", kRemove, "", "|4|"},
        {"n", "9", kRemove, "", "|4|"},
        {"m", "3", kRemove, "", ""},
        {"p", "A1", kSet, "", "A1"},
        {"p", "x", 9, "", "A1"},
        {"q", "x", 9, "", "|x|"},
        {"e", "B", kSetEnd, "7", "|B7|"},
        {"e", "b", kSetEnd, "8", "|b8|"},
        {"f", "|A1|B2|C3|", kSet, "", "|A1|B2|C3|"},
        {"f", "B", kSetEnd, "7", "|A1|B7|C3|"},
        {"g", "|A1|", kSet, "", "|A1|"},
        {"g", "B", kSetEnd, "7", "|A1|B7|"},
        {"h", "plain", kSet, "", "plain"},
        {"h", "B", kSetEnd, "7", ""},
        {" spaced name ", " v ", kSet, "", " v "},
    };
    // A set type outside the known ones, here 9, leaves an existing value alone but creates a
    // missing one as a list: p stays A1 while q becomes |x|.
    for (const auto& s : steps) {
        // A set end looks for the element that starts with the value and puts value plus rest in
        // its place: B and 7 turn |A1|B2|C3| into |A1|B7|C3|. The search ignores case, but the new
        // spelling is stored, so b and 8 turn |B7| into |b8|. Without a match the element is
        // appended. A plain text is no list and ends up empty.
        o->SetValue(s.name, s.value, s.type, s.rest);
        EXPECT_EQ(o->GetValue(s.name, kReadValue, ""), s.expected) << s.name << " " << s.value;
    }
    // Reading the end gives what follows the key in its element, so B on |b8| gives 8. No match
    // gives an empty text, as does an unknown read type.
    EXPECT_EQ(o->GetValue("E", kReadEnd, "B"), "8");
    EXPECT_EQ(o->GetValue("f", kReadEnd, "x"), "");
    EXPECT_EQ(o->GetValue("p", kReadEnd, "A"), "");  // no leading separator
    EXPECT_EQ(o->GetValue("SPACED NAME", kReadValue, ""), " v ");
    EXPECT_EQ(o->GetValue("missing", kReadValue, ""), "");
    EXPECT_EQ(o->GetValue("p", 7, ""), "");
}

TEST(Area, MembershipDiffersBetweenTheTwoBuilds) {
    for (ModelFlavor flavor : {ModelFlavor::relay, ModelFlavor::game_server}) {
        VintorArea area(flavor);
        VintorObject* o = area.NewObject("o");
        o->SetValue("list", "|1|2|", kSet, "");
        o->SetValue("plain", "1", kSet, "");
        EXPECT_EQ(o->GetValue("list", kReadContains, "2"), "1");
        EXPECT_EQ(o->GetValue("list", kReadContains, "3"), "0");
        // The relay build finds "1" in a value that has no separators, and the game server build
        // does not. A missing value answers with an empty text and not with "0".
        EXPECT_EQ(o->GetValue("plain", kReadContains, "1"),
                  flavor == ModelFlavor::relay ? "1" : "0");
        EXPECT_EQ(o->GetValue("missing", kReadContains, "1"), "");
    }
}

TEST(Area, ChangesCarryArgumentsAndTheNameBeforeTheCall) {
    Recorded r;
    VintorObject* o = r.area.NewObject("user3");
    o->SetValue(" camera_x ", "12", kSet, "");
    o->SetValue("list", "b", kSetEnd, "7");
    o->SetValue("list", "b", kSetEnd, "8");
    o->SetValue("list", "zz", kRemove, "");  // reported although nothing changed
    o->SetValue("list", "x", 42, "");
    // The lines hold what was asked for and not what came of it, so the removal of zz appears
    // although the list never had it. A set type without a text form still raises its event, with
    // an empty line.
    EXPECT_EQ(r.lines, (std::vector<std::string>{"+ USER3", "USER3.CAMERA_X = 12", "USER3.LIST 7 b",
                                                 "USER3.LIST 8 b", "USER3.LIST -= zz", ""}));
    EXPECT_FALSE(r.changes[2]->value_was_list);  // the value did not exist yet
    // The set end before this one had created |b7|, so this one worked on a list.
    EXPECT_TRUE(r.changes[3]->value_was_list);
    EXPECT_EQ(r.changes[5]->SetType, 42);
}

TEST(Area, RemovalMovesTheLastObjectIntoTheGap) {
    Recorded r;
    r.area.NewObject("first");
    r.area.NewObject("second");
    r.area.NewObject("third");
    r.area.RemoveObject("First");
    // THIRD was last and takes position 0, where FIRST stood, while SECOND stays put. Code that
    // keeps positions across a removal would therefore point at the wrong object.
    EXPECT_EQ(names_in_order(r.area), (std::vector<std::string>{"THIRD", "SECOND"}));
    EXPECT_EQ(r.area.ToString().substr(0, 9), "+ THIRD\r\n");
    EXPECT_EQ(r.lines.back(), "- FIRST");
    EXPECT_EQ(r.area.GetObject("first"), nullptr);
    // The moved object must be found by name at its new position.
    EXPECT_EQ(r.area.GetObject("third"), &r.area.object_at(0));
    r.area.RemoveObject("second");
    r.area.RemoveObject("missing");
    EXPECT_EQ(names_in_order(r.area), (std::vector<std::string>{"THIRD"}));
    // Three creations and two removals; removing a missing object reports nothing.
    EXPECT_EQ(r.lines.size(), 5u);
}

TEST(Area, DebugLinesOnlyInTheRelayBuildAndWhenAsked) {
    for (ModelFlavor flavor : {ModelFlavor::relay, ModelFlavor::game_server}) {
        LogCapture log;
        VintorArea area(flavor);
        area.NewObject("a");
        area.GetObject(" nope ", true);
        area.GetObject("nope", false);
        area.RemoveObject("gone", true);
        area.RemoveObject("gone", false);
        area.NewObject("A");
        VintorArea_AChange c;
        ASSERT_TRUE(c.InitByString("missing.X = 1"));
        // The object does not exist, so the change is dropped, and the failed lookup is logged as
        // if logging had been asked for. The removal below behaves the same way.
        area.Make_Change(c);
        ASSERT_TRUE(c.InitByString("- missing"));
        area.Make_Change(c);
        if (flavor == ModelFlavor::relay) {
            // The "not found" lines show the normalised name, NOPE for " nope ", while the "still
            // exists" line repeats the name as it was given. The two calls that passed false left
            // no line.
            EXPECT_EQ(log.lines,
                      (std::vector<std::string>{
                          "ERROR: object NOPE not found", "ERROR: object GONE not found",
                          "ERROR: object A still exists", "ERROR: object MISSING not found",
                          "ERROR: object MISSING not found"}));
        } else {
            EXPECT_TRUE(log.lines.empty());
        }
    }
}

TEST(Area, MakeChangeAppliesAndReportsAgain) {
    Recorded r;
    for (const char* line : {"+ board", "board.pieces 7 B", "BOARD.PIECES += x", "+ other",
                             "- other", "board.pieces -= x"}) {
        VintorArea_AChange c;
        ASSERT_TRUE(c.InitByString(line));
        r.area.Make_Change(c);
    }
    EXPECT_EQ(r.lines, (std::vector<std::string>{"+ BOARD", "BOARD.PIECES 7 B", "BOARD.PIECES += x",
                                                 "+ OTHER", "- OTHER", "BOARD.PIECES -= x"}));
    // The set end makes |B7|, the add extends it to |B7|x|, and the removal takes the x out again.
    // The lines were read in mixed case but are reported with upper-case names.
    EXPECT_EQ(r.area.GetObject("board")->GetValue("pieces", kReadValue, ""), "|B7|");
    VintorArea_AChange odd;
    // A function that is neither creation, removal nor value change does nothing and raises no
    // event, so the count stays at six.
    odd.ObjectFunction = 9;
    odd.ObjectName = "BOARD";
    r.area.Make_Change(odd);
    EXPECT_EQ(r.lines.size(), 6u);
}

TEST(Area, HostileChangesNeverCrash) {
    Recorded r;
    r.area.NewObject("a");
    const std::string huge(1 << 20, 'x');
    // A change starts out as a plain set of a value, so the entries that leave ObjectFunction
    // alone are value changes.
    std::vector<VintorArea_AChange> changes(8);
    changes[0].ObjectName = "a.b";  // a creation of a name with "."
    changes[0].ObjectFunction = kObjectCreated;
    changes[1].ObjectName = "";
    changes[1].ObjectFunction = kObjectCreated;
    changes[2].ObjectName = "A";
    changes[2].ValueName = "";
    changes[2].theValue = "";
    changes[3].ObjectName = "A";
    changes[3].ValueName = huge;
    changes[3].theValue = huge;
    changes[3].SetType = kSetEnd;
    changes[3].theRestOfValue = huge;
    changes[4].ObjectName = "A";
    changes[4].ValueName = "X";
    changes[4].SetType = -1;
    // No object has this name, so this value change finds no target and must simply be dropped.
    changes[5].ObjectName = huge;
    changes[6].ObjectName = "";
    changes[6].ObjectFunction = kObjectRemoved;
    changes[7].ObjectName = "A";
    changes[7].ObjectFunction = kObjectRemoved;
    // The order matters: entry 6 removes the nameless object that entry 1 created, and entry 7
    // removes A after entries 2 to 4 have worked on it. Only A.B is left.
    for (const auto& c : changes) r.area.Make_Change(c);
    EXPECT_EQ(r.area.GetObject("a"), nullptr);
    EXPECT_NE(r.area.GetObject("A.B"), nullptr);
    EXPECT_EQ(r.area.object_count(), 1u);  // the nameless object came and went
}

TEST(Area, RandomTextAppliedAsChangesNeverBreaksTheArea) {
    // Few characters, mostly those with a meaning in change lines, so random text often forms real
    // changes. The literal is split because a hex escape takes in the hex digits that follow it:
    // "\xC412" would be one escape and not a byte followed by two digits.
    const char alphabet[] =
        "+-. |=\r\nAaXx\xE4\xC4"
        "12";
    // A fixed seed lets a failing run be repeated with the same library.
    std::mt19937 rng(7);
    for (ModelFlavor flavor : {ModelFlavor::relay, ModelFlavor::game_server}) {
        // One area takes the 300 rounds, so later texts meet the objects that earlier ones left.
        Recorded r(flavor);
        for (int round = 0; round < 300; ++round) {
            std::string text;
            const int length = std::uniform_int_distribution<int>(0, 400)(rng);
            // The upper bound of the distribution is inclusive and sizeof counts the closing zero
            // byte, hence the 2 taken off below.
            for (int i = 0; i < length; ++i)
                text +=
                    alphabet[std::uniform_int_distribution<size_t>(0, sizeof(alphabet) - 2)(rng)];
            for (const auto& c : ParseChanges(text)) r.area.Make_Change(*c);
        }
        // Whatever was created can still be found and written out.
        for (size_t p = 0; p < r.area.object_count(); ++p) {
            const VintorObject& o = r.area.object_at(p);
            EXPECT_NE(r.area.GetObject(o.name()), nullptr);
        }
        // An area with objects must write at least one line that reads back as a change, and an
        // empty one must write none.
        EXPECT_EQ(ParseChanges(r.area.ToString()).size() > 0, r.area.object_count() > 0);
    }
}

TEST(Area, NameValueIsTheObjectsName) {
    Recorded r;
    VintorObject* a = r.area.NewObject("a");
    VintorObject* b = r.area.NewObject("b");
    a->SetValue("name", "C", kSet, "");
    // The event carries the name from before the call, the one under which a receiver still knows
    // the object.
    EXPECT_EQ(r.lines.back(), "A.NAME = C");
    EXPECT_EQ(r.area.GetObject("a"), nullptr);
    EXPECT_EQ(r.area.GetObject("c"), a);
    // The duplicate check goes by the current NAME value and not by the name used at creation.
    EXPECT_EQ(r.area.NewObject("c"), nullptr);
    // A name not stored upper-cased is never found, as normalised names are compared exactly.
    a->SetValue("NAME", "low", kSet, "");
    EXPECT_EQ(r.area.GetObject("low"), nullptr);
    EXPECT_EQ(r.area.GetObject("c"), nullptr);
    // Two objects of one name: the first in list order is found, also after a move into a gap.
    a->SetValue("NAME", "B", kSet, "");
    EXPECT_EQ(r.area.GetObject("b"), a);
    r.area.NewObject("z");
    r.area.RemoveObject("b");  // removes a, z moves to the front
    EXPECT_EQ(names_in_order(r.area), (std::vector<std::string>{"Z", "B"}));
    EXPECT_EQ(r.area.GetObject("b"), b);
    // Clearing an object leaves it nameless.
    b->Clear();
    EXPECT_EQ(r.area.GetObject("b"), nullptr);
    // Without a NAME value the name reads as an empty text, so an empty lookup finds it.
    EXPECT_EQ(r.area.GetObject(""), b);
}

TEST(Area, ManyObjectsAndValuesStayFoundInOrder) {
    VintorArea area;
    for (int i = 0; i < 300; ++i) {
        VintorObject* o = area.NewObject("obj" + std::to_string(i));
        VINTOR_BOGUS_RESTRICT_BEGIN
        for (int v = 0; v < (i % 40); ++v)
            o->SetValue("v" + std::to_string(v), std::to_string(v), kSet, "");
        VINTOR_BOGUS_RESTRICT_END
    }
    // Removes 100 objects from all over the list, so positions shift many times and the lookup has
    // to follow.
    for (int i = 0; i < 300; i += 3) area.RemoveObject("OBJ" + std::to_string(i));
    for (int i = 0; i < 300; ++i) {
        const VintorObject* o = area.GetObject("Obj" + std::to_string(i));
        if (i % 3 == 0) {
            EXPECT_EQ(o, nullptr);
            continue;
        }
        ASSERT_NE(o, nullptr);
        // NAME and INVISIBLE come first, so V0 sits at index 2; object 41 has 1 value of its own
        // and 3 in total.
        ASSERT_EQ(o->values().size(), 2u + i % 40);
        for (int v = 0; v < (i % 40); ++v) {
            VINTOR_BOGUS_RESTRICT_BEGIN
            EXPECT_EQ(o->GetValue("V" + std::to_string(v), kReadValue, ""), std::to_string(v));
            EXPECT_EQ(o->values()[2 + v].theName, "V" + std::to_string(v));
            VINTOR_BOGUS_RESTRICT_END
        }
    }
    // The reverse check, from position to name and back to the same object, shows a stale position
    // that a plain lookup might miss.
    for (size_t p = 0; p < area.object_count(); ++p)
        EXPECT_EQ(area.GetObject(area.object_at(p).name()), &area.object_at(p));
}

// An object of thousands of values (a board of cells) finds each by its name as its index grows,
// finds no value it lacks, and changes a value in place rather than adding it again.
TEST(Area, AnObjectOfManyValuesFindsEachAndNoOther) {
    VintorArea area;
    VintorObject* o = area.NewObject("board");
    VINTOR_BOGUS_RESTRICT_BEGIN
    constexpr int kValues = 5000;
    for (int v = 0; v < kValues; ++v) {
        o->SetValue("c" + std::to_string(v), std::to_string(v), kSet, "");
        // Looked up at every size, so each growth of the index is seen.
        ASSERT_NE(o->find_value("C0"), nullptr);
        ASSERT_EQ(o->find_value("c" + std::to_string(v + 1)), nullptr);
    }
    // Blanks and lower case must still lead to the existing value. Otherwise a new entry would
    // appear and the size check below would fail.
    for (int v = 0; v < kValues; v += 7) o->SetValue(" C" + std::to_string(v) + " ", "x", kAdd, "");
    ASSERT_EQ(o->values().size(), 2u + kValues);
    for (int v = 0; v < kValues; ++v) {
        const std::string* value = o->find_value("C" + std::to_string(v));
        ASSERT_NE(value, nullptr);
        // An add puts the text and a separator behind what is there, even on a plain text, so 7
        // becomes "7x|".
        EXPECT_EQ(*value, std::to_string(v) + (v % 7 == 0 ? "x|" : ""));
        EXPECT_EQ(o->values()[2 + v].theName, "C" + std::to_string(v));
    }
    // Near misses: an empty name, a bare prefix, one past the last number, and other letters.
    for (const char* absent : {"", "C", "C-1", "C5000", "CC1", "D1"})
        EXPECT_EQ(o->find_value(absent), nullptr) << absent;
    EXPECT_EQ(*o->find_value("name"), "BOARD");
    // Cleared, it holds nothing; filled again, it finds the new values only.
    o->Clear();
    EXPECT_EQ(o->find_value("C1"), nullptr);
    for (int v = 0; v < 40; ++v) o->SetValue("d" + std::to_string(v), "1", kSet, "");
    EXPECT_EQ(o->find_value("C1"), nullptr);
    EXPECT_NE(o->find_value("D39"), nullptr);
    VINTOR_BOGUS_RESTRICT_END
}

TEST(Area, HandlerMayChangeTheAreaInsideTheEvent) {
    VintorArea area;
    std::vector<std::string> lines;
    area.OnChange = [&](const ChangePtr& c) {
        // Written before the edits below, because those call this handler again and add lines of
        // their own. This puts a cause ahead of its effects in the list.
        lines.push_back(c->line());
        // As the relay does: a user object's removal updates the user list first.
        if (c->ObjectFunction == kObjectRemoved && c->ObjectName == "USER1")
            area.GetObject("globals")->SetValue("user_list", "1", kRemove, "");
        if (c->ObjectFunction == kValueChange && c->ValueName == "KILL")
            area.RemoveObject(c->ObjectName);
        if (c->ObjectFunction == kObjectCreated && c->ObjectName == "SHORTLIVED")
            area.RemoveObject("shortlived");
    };
    area.NewObject("globals")->SetValue("user_list", "|1|", kSet, "");
    area.NewObject("user1");
    area.RemoveObject("user1");
    // Taking the only element out of |1| leaves one separator, so the value is still a list.
    EXPECT_EQ(area.GetObject("globals")->GetValue("user_list", kReadValue, ""), "|");
    // The object is removed by the handler of its own change; SetValue must not touch it after.
    area.NewObject("victim")->SetValue("kill", "now", kSet, "");
    EXPECT_EQ(area.GetObject("victim"), nullptr);
    // The handler removed the object during its own creation event, so NewObject has to return
    // null and not a pointer to an object that is gone.
    EXPECT_EQ(area.NewObject("shortlived"), nullptr);
    EXPECT_EQ(lines, (std::vector<std::string>{"+ GLOBALS", "GLOBALS.USER_LIST = |1|", "+ USER1",
                                               "- USER1", "GLOBALS.USER_LIST -= 1", "+ VICTIM",
                                               "VICTIM.KILL = now", "- VICTIM", "+ SHORTLIVED",
                                               "- SHORTLIVED"}));
}

TEST(Area, ArgumentsMayBeViewsIntoTheObjectItself) {
    VintorArea area;
    VintorObject* o = area.NewObject("o");
    o->SetValue("list", "|a|", kSet, "");
    // Long enough that the characters lie outside the string object, where a reallocation during
    // the edit would pull them from under a view.
    o->SetValue("long", std::string(100, 'k'), kSet, "");
    const std::string* list = o->find_value("list");
    const std::string* text = o->find_value("long");
    o->SetValue("list", *text, kSetEnd, *text);
    // Key and rest are the same 100 characters, so the new element has 200. Nothing in |a| starts
    // with the key, so it is appended.
    EXPECT_EQ(*o->find_value("list"), "|a|" + std::string(200, 'k') + "|");
    // The value is added to itself, so its old text must survive until the longer one is complete.
    o->SetValue("list", *o->find_value("list"), kAdd, "");
    // A new value may make the store grow while the argument still points into it, so the text
    // must be copied before the old store is given up.
    o->SetValue("copy", *list, kSet, "");
    EXPECT_EQ(o->GetValue("copy", kReadValue, ""), *o->find_value("list"));
}

TEST(Area, NothingIsBuiltOrReportedWithoutAHandler) {
    VintorArea area;
    VintorObject* o = area.NewObject("a");
    o->SetValue("x", "1", kSet, "");
    VintorObject loose;
    loose.SetValue("x", "2", kSet, "");  // no area: nothing to report to
    EXPECT_EQ(loose.GetValue("x", kReadValue, ""), "2");
    EXPECT_EQ(loose.name(), "");
}

TEST(Area, ClearReportsNothing) {
    Recorded r;
    r.area.NewObject("a")->SetValue("x", "1", kSet, "");
    r.area.NewObject("b");
    const size_t before = r.lines.size();
    // Unlike RemoveObject, this sends no removals, so a listener that mirrors the area does not
    // learn of it from events.
    r.area.Clear();
    EXPECT_EQ(r.area.object_count(), 0u);
    EXPECT_EQ(r.area.GetObject("a"), nullptr);
    EXPECT_EQ(r.area.ToString(), "");
    EXPECT_EQ(r.lines.size(), before);
    EXPECT_NE(r.area.NewObject("a"), nullptr);
}

TEST(Area, CopyObjectCopiesAllButTheName) {
    Recorded r;
    VintorObject* src = r.area.NewObject("src");
    src->SetValue("a", "1", kSet, "");
    src->SetValue("invisible", "", kSet, "");
    VintorObject* dest = r.area.NewObject("dest");
    dest->SetValue("b", "2", kSet, "");
    r.lines.clear();
    r.area.CopyObject("src", "dest");
    // INVISIBLE is overwritten in place and A is added behind B, so the target keeps its own
    // values and their order. Copying NAME as well would rename the target to SRC.
    EXPECT_EQ(dest->ToString(false),
              "DEST.NAME = DEST\r\nDEST.INVISIBLE = \r\nDEST.B = 2\r\nDEST.A = 1\r\n");
    // The copy is reported as ordinary sets on the target, in the order of the source's values.
    EXPECT_EQ(r.lines, (std::vector<std::string>{"DEST.INVISIBLE = ", "DEST.A = 1"}));
    r.area.CopyObject("src", "missing");
    // Source and target are one object here, so the copy reads the values it writes; they must
    // come out unchanged.
    r.area.CopyObject("src", "src");
    EXPECT_EQ(src->GetValue("a", kReadValue, ""), "1");
}

TEST(Area, ObjectAndAreaInstancesAreCounted) {
    diag::ResetDiagnostics();
    diag::SetStarted(true);
    diag::SetDebugWindow(true);
    auto count_of = [](const char* name) {
        for (const auto& row : diag::ClassCounts())
            if (row.name == name) return row.count;
        // Differs from a count of 0, so a class without a row is not mistaken for one whose
        // instances are gone.
        return -1;
    };
    {
        Recorded r;
        r.area.NewObject("a");
        r.area.NewObject("b");
        EXPECT_EQ(count_of("VintorArea"), 1);
        EXPECT_EQ(count_of("VintorObject"), 2);
        // NAME and INVISIBLE for each of the two objects.
        EXPECT_EQ(count_of("OneHeader"), 4);
        EXPECT_EQ(count_of("VintorArea_AChange"), 2);  // the two creations, kept by the recorder
    }
    // The recorder has gone out of scope with its area and the changes it kept. The rows must
    // remain with a count of 0, since a vanished row would give -1.
    EXPECT_EQ(count_of("VintorArea"), 0);
    EXPECT_EQ(count_of("VintorObject"), 0);
    EXPECT_EQ(count_of("OneHeader"), 0);
    EXPECT_EQ(count_of("VintorArea_AChange"), 0);
    diag::ResetDiagnostics();
    diag::SetStarted(false);
}

}  // namespace
}  // namespace model
