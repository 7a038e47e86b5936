/*
 * Checks how a window's place becomes one line of text and is read back. The line starts with a
 * visibility digit and a state digit, followed by left|top_width|height as fractions of the
 * screen. The formatting functions are tested on their own, then PositionSaver works on a
 * ScriptedWindow with a 1000 x 800 screen and the file MainForm.pos, whose name comes from
 * SetFormName.
 */
#include "shell/position_saver.h"

#include <gtest/gtest.h>

#include "scripted_window.h"
#include "temp_folder.h"

namespace shell {
namespace {

using testing_support::ScriptedWindow;
using testing_support::TempFolder;

// The zero before the point is dropped and at most 15 significant digits remain, so 2/3 ends in a
// rounded 7.
TEST(PositionSaver, NumbersInTheShortForm) {
    const std::pair<double, const char*> cases[] = {
        {0.25, ".25"},
        {-0.5, "-.5"},
        {1.5, "1.5"},
        {0, "0"},
        {1, "1"},
        {-2, "-2"},
        {0.15, ".15"},
        {1.0 / 3, ".333333333333333"},
        {2.0 / 3, ".666666666666667"},
        {0.0000123, "1.23E-05"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(position_number(value), text) << value;
}

// For the first line, 100/1000 gives .1, 120/800 gives .15, 400/1000 gives .4 and 280/800 gives
// .35. The state digit is 0 for normal, 1 for minimized and 2 for maximized.
TEST(PositionSaver, LineFormat) {
    EXPECT_EQ(format_position_line(true, WindowState::normal, {100, 120, 400, 280}, {1000, 800}),
              "10.1|.15_.4|.35");
    EXPECT_EQ(format_position_line(false, WindowState::maximized, {-50, 0, 1000, 800}, {1000, 800}),
              "02-.05|0_1|1");
    // A screen of no size gives zeros rather than a division by zero.
    EXPECT_EQ(format_position_line(true, WindowState::minimized, {1, 2, 3, 4}, {0, 0}),
              "110|0_0|0");
}

// saver is given a pointer to window, so window is declared first and is destroyed after it.
struct Fixture {
    Fixture() {
        saver.SetFormName("MainForm");
        saver.SetForm(&window);
    }
    TempFolder dir;
    ScriptedWindow window;
    PositionSaver saver{dir.path()};
};

TEST(PositionSaver, MissingFileLeavesTheWindowAndAnEmptyFileBehind) {
    Fixture f;
    EXPECT_EQ(f.saver.GetFormName(), "MainForm");
    f.saver.LoadPosition();
    EXPECT_EQ(f.dir.read("MainForm.pos"), "\r\n");
    EXPECT_FALSE(f.window.visible());
    // These are the bounds a ScriptedWindow starts with. A missing file differs from a short line
    // such as "1", which sets all four numbers to 0.
    EXPECT_EQ(f.window.bounds(), (WindowBounds{10, 20, 300, 200}));
}

TEST(PositionSaver, LoadPutsTheWindowWhereTheLineSays) {
    struct Case {
        const char* line;
        bool visible;
        WindowState state;
        WindowBounds bounds;  // screen 1000 x 800
    };
    // Without "_" all four numbers are 0, even if the first pair is readable. In "10x|y_.5abc|.5"
    // the first pair has no leading numbers and gives 0, while ".5abc" counts as .5, a width of
    // 500.
    const Case cases[] = {
        {"10.1|.15_.4|.35", true, WindowState::normal, {100, 120, 400, 280}},
        {"02.5|.5_.25|.25", false, WindowState::maximized, {500, 400, 250, 200}},
        {"11.1|.1_.5|.5", true, WindowState::minimized, {100, 80, 500, 400}},
        {"19.1|.1_.5|.5", true, WindowState::normal, {100, 80, 500, 400}},  // no such state
        {"10.1|.1", true, WindowState::normal, {0, 0, 0, 0}},               // no "_"
        {"10.1_.5|.5", true, WindowState::normal, {0, 0, 500, 400}},        // a pair without "|"
        {"10x|y_.5abc|.5", true, WindowState::normal, {0, 0, 500, 400}},  // numbers from the start
        {"1", true, WindowState::normal, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.dir.write("MainForm.pos", std::string(c.line) + "\r\n");
        f.saver.LoadPosition();
        EXPECT_EQ(f.window.visible(), c.visible) << c.line;
        EXPECT_EQ(f.window.state(), c.state) << c.line;
        EXPECT_EQ(f.window.bounds(), c.bounds) << c.line;
    }
}

TEST(PositionSaver, SaveWritesNormalBoundsAndStateAndRoundTrips) {
    Fixture f;
    f.window.set_visible(true);
    f.window.set_bounds({250, 200, 500, 400});
    f.window.set_state(WindowState::maximized);
    f.saver.SavePosition();
    EXPECT_EQ(f.dir.read("MainForm.pos"), "12.25|.25_.5|.5\r\n");
    // The file says 2 for maximized although the window ends up normal, so the state has to be
    // read before the switch that exposes the normal bounds.
    EXPECT_EQ(f.window.state(), WindowState::normal);  // measured in the normal state

    Fixture g;
    g.dir.write("MainForm.pos", f.dir.read("MainForm.pos"));
    g.saver.LoadPosition();
    EXPECT_TRUE(g.window.visible());
    EXPECT_EQ(g.window.state(), WindowState::maximized);
    EXPECT_EQ(g.window.bounds(), (WindowBounds{250, 200, 500, 400}));
}

TEST(PositionSaver, WithoutAFormNothingHappens) {
    TempFolder dir;
    PositionSaver saver(dir.path());
    saver.SetFormName("MainForm");
    saver.SavePosition();
    EXPECT_FALSE(dir.exists("MainForm.pos"));
}

}  // namespace
}  // namespace shell
