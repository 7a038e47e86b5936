/*
 * Checks the main window from three sides: the menu entry that starts and stops a core, the log it
 * keeps or passes on, and the rules for showing, hiding and placing an attached window. Fixture
 * gives it a scripted core whose events a test can raise by hand. WindowFixture adds a scripted
 * window whose size changes come back into Form_Resize, so that a state set in a test runs through
 * the main window's own rules.
 */
#include "shell/main_window.h"

#include "base/restrict_warning.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "shell/console_front_end.h"

#include "recording_front_end.h"
#include "scripted_window.h"
#include "temp_folder.h"

namespace shell {
namespace {

using testing_support::RecordingFrontEnd;
using testing_support::ScriptedWindow;
using testing_support::TempFolder;

class ScriptedCore : public ServerCore {
  public:
    explicit ScriptedCore(std::vector<std::string>* calls) : calls_(calls) {}
    // The game name is part of the record; the relay has none, which leaves "start " with its
    // blank.
    void Start_Server(const ServerStart& s) override { calls_->push_back("start " + s.game_name); }
    void Stop_Server() override { calls_->push_back("stop"); }
    void Cancel_RemovingGame() override {
        calls_->push_back("cancel removing");
        raise_game_removed();
    }
    void Cancel() override { calls_->push_back("cancel"); }
    void removed() { raise_game_removed(); }
    void say(const std::string& text) { raise_log_message(text); }

  private:
    std::vector<std::string>* calls_;
};

Program program_of(ProgramKind kind) {
    Program p;
    p.kind = kind;
    return p;
}

struct Fixture {
    explicit Fixture(ProgramKind kind)
        : program(program_of(kind)), front_end(&ui), window(program, front_end) {
        auto c = std::make_unique<ScriptedCore>(&calls);
        // Taken before the move: the window owns the core afterwards, and this pointer lets the
        // tests raise its events.
        core = c.get();
        window.Load(std::move(c));
    }
    Program program;
    std::vector<std::string> ui;
    std::vector<std::string> calls;
    RecordingFrontEnd front_end;
    MainWindow window;
    ScriptedCore* core = nullptr;
};

TEST(MainWindow, RelayMenuToggles) {
    Fixture f(ProgramKind::relay);
    EXPECT_EQ(f.window.caption(), "start server");
    EXPECT_STREQ(f.window.title(), "RelayServer");
    f.window.mnu_ControlServer_Click();
    EXPECT_EQ(f.window.caption(), "stop server");
    f.window.mnu_ControlServer_Click();
    EXPECT_EQ(f.window.caption(), "start server");
    EXPECT_EQ(f.calls, (std::vector<std::string>{"start ", "stop"}));
    EXPECT_EQ(f.window.log_box(), "start server on port 10101\r\nstop server\r\n");
}

// The game server has a third state between running and stopped, in which it waits for the removal
// to be reported. It ends either by a third click, which makes the core give up waiting, or by the
// core's own report, as with removed() below.
TEST(MainWindow, GameServerMenuStates) {
    Fixture f(ProgramKind::gameserver);
    EXPECT_EQ(f.window.caption(), "start game");
    f.window.mnu_ControlServer_Click();
    EXPECT_EQ(f.window.caption(), "stop game");
    f.window.mnu_ControlServer_Click();
    EXPECT_EQ(f.window.caption(), "cancel removing game");
    f.window.mnu_ControlServer_Click();  // asks the core to give up waiting; it reports removal
    EXPECT_EQ(f.window.caption(), "start game");
    EXPECT_EQ(f.calls, (std::vector<std::string>{"start unnamed game", "stop", "cancel removing"}));

    f.window.Start_Server("relay:1", "chess", "Night");
    EXPECT_EQ(f.ui.back(), "caption stop game");
    EXPECT_NE(f.window.log_box().find(
                  "start game \"Night\" with skript \"chess\" on relayserver \"relay:1\""),
              std::string::npos);
    f.window.Stop_Server();
    f.core->removed();  // the relay confirmed the removal
    EXPECT_EQ(f.window.caption(), "start game");
}

TEST(MainWindow, CoreLogLinesReachTheLogAndCloseCancels) {
    Fixture f(ProgramKind::relay);
    f.core->say("hello");
    EXPECT_EQ(f.ui.back(), "log hello");
    EXPECT_EQ(f.window.log_box(), "hello\r\n");
    // close() hands the core back, and released has to keep it alive because f.core is used once
    // more below.
    std::unique_ptr<ServerCore> released = f.window.close();
    EXPECT_EQ(f.calls.back(), "cancel");
    EXPECT_EQ(f.window.core(), nullptr);
    f.core->say("after close");  // no longer reaches the window
    EXPECT_EQ(f.window.log_box(), "hello\r\n");
}

TEST(MainWindow, ConsolePrintsEveryLineAndKeepsNoBox) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Program program = program_of(ProgramKind::relay);
    std::string printed;
    {
        ConsoleFrontEnd console(fds[1], fds[1], -1);
        MainWindow window(program, console);
        // More than a full box: a kept box would have dropped its oldest lines by now.
        const std::string line(990, 'x');
        // Nothing reads the pipe until the writing is done. The 40 lines of 992 bytes and the last
        // one of 17 come to 39697 bytes, which must fit into its buffer.
        for (int i = 0; i < 40; ++i) window.LogText(std::to_string(i % 10) + line);
        window.LogText("last\r\nline");
        EXPECT_EQ(window.log_box(), "");
        ::close(fds[1]);
        char buffer[4096];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, n);
        ::close(fds[0]);
    }
    std::string expected;
    for (int i = 0; i < 40; ++i) expected += std::to_string(i % 10) + std::string(990, 'x') + "\n";
    expected += "last\\x0d\\x0aline\n";
    EXPECT_EQ(printed, expected);
}

// 33 lines of 1000 characters are one too many for 32000, so the line beginning with 0 goes and
// the one with 1 is first.
TEST(MainWindow, AShowingFrontEndKeepsTheBoxRule) {
    Fixture f(ProgramKind::relay);
    const std::string line(998, 'l');  // 1000 characters with the line end
    VINTOR_BOGUS_RESTRICT_BEGIN
    for (int i = 0; i < 33; ++i) f.window.LogText(std::to_string(i % 10) + line.substr(1));
    VINTOR_BOGUS_RESTRICT_END
    EXPECT_EQ(f.window.log_box().size(), 32000u);
    EXPECT_EQ(f.window.log_box()[0], '1');
}

// The main window with a real-acting window attached, as the desktop front-end sets it up.
struct WindowFixture : Fixture {
    // The base constructor has already loaded the window, so the saved line can be taken up from
    // attach_form on, and the file has to exist before that call.
    explicit WindowFixture(const std::string& saved_line = "") : Fixture(ProgramKind::relay) {
        program.constants.ProgramFolder = dir.path();
        if (!saved_line.empty()) dir.write("MainForm.pos", saved_line + "\r\n");
        form.on_resize = [this] { window.Form_Resize(); };
        window.attach_form(&form);
        form.set_visible(true);  // shown by the start-up
    }
    void minimize() { form.set_state(WindowState::minimized); }
    TempFolder dir;
    ScriptedWindow form;
};

// Run for both states, since a Zeigen that went back to normal each time would pass with one.
TEST(MainWindowRules, CloseButtonHidesAndZeigenBringsTheEarlierStateBack) {
    for (WindowState earlier : {WindowState::normal, WindowState::maximized}) {
        WindowFixture f;
        f.form.set_state(earlier);
        EXPECT_TRUE(f.window.Form_QueryUnload());  // refused
        EXPECT_FALSE(f.form.visible());
        EXPECT_EQ(f.form.state(), WindowState::minimized);
        f.window.Zeigen();
        EXPECT_TRUE(f.form.visible());
        EXPECT_EQ(f.form.state(), earlier);
        EXPECT_EQ(f.form.raised, 1);
        EXPECT_EQ(f.window.CurrentWindowState, earlier);
    }
}

TEST(MainWindowRules, MaximisedMinimisedAndShownAgainComesBackMaximised) {
    WindowFixture f;
    f.form.set_state(WindowState::maximized);
    f.minimize();
    EXPECT_FALSE(f.form.visible());
    EXPECT_EQ(f.window.PreviousWindowState, WindowState::maximized);
    f.window.RestoreWindowState();
    EXPECT_TRUE(f.form.visible());
    EXPECT_EQ(f.form.state(), WindowState::maximized);
    // Zeigen on a window already shown only brings it to the front.
    f.form.set_state(WindowState::normal);
    f.window.Zeigen();
    EXPECT_EQ(f.form.state(), WindowState::normal);
    // One raise in all: RestoreWindowState shows the window without raising it, Zeigen raises it.
    EXPECT_EQ(f.form.raised, 1);
}

TEST(MainWindowRules, ASizeChangeWhileShownKeepsTheWindowVisible) {
    WindowFixture f;
    f.form.set_visible(false);
    f.window.Form_Resize();  // a notification for a window that is not minimised shows it
    EXPECT_TRUE(f.form.visible());
}

TEST(MainWindowRules, WithoutANotificationAreaMinimisingDoesNotHide) {
    WindowFixture f;
    f.form.hideable = false;
    f.minimize();
    EXPECT_TRUE(f.form.visible());
    // The window is visible but still minimised, so Zeigen has to look at the state as well as at
    // visibility.
    f.window.Zeigen();
    EXPECT_EQ(f.form.state(), WindowState::normal);
}

// Behind the two state digits stand left|top_width|height as fractions. The expected bounds fit an
// area of 1000 by 800: .1|.1_.5|.5 gives 100, 80, 500, 400. The second digit makes the difference
// here: 1 comes up normal, 2 maximised.
TEST(MainWindowRules, LoadingTakesTheSavedPlaceButNeverStartsMinimised) {
    WindowFixture saved("11.1|.1_.5|.5");
    EXPECT_EQ(saved.form.state(), WindowState::normal);
    EXPECT_EQ(saved.window.PreviousWindowState, WindowState::normal);
    EXPECT_EQ(saved.window.CurrentWindowState, WindowState::normal);
    EXPECT_EQ(saved.form.bounds(), (WindowBounds{100, 80, 500, 400}));

    WindowFixture maximised("12.1|.1_.5|.5");
    EXPECT_EQ(maximised.window.CurrentWindowState, WindowState::maximized);
    maximised.minimize();
    maximised.window.Zeigen();
    EXPECT_EQ(maximised.form.state(), WindowState::maximized);
}

TEST(MainWindowRules, MinimisedAtShutdownSavesTheRestoredStateAndComesBackVisible) {
    std::string saved;
    {
        WindowFixture f;
        f.form.set_state(WindowState::maximized);
        f.form.set_bounds({500, 400, 250, 200});  // its normal bounds
        f.minimize();
        // This flag makes Form_QueryUnload let the window go; it is shared by the process, so it
        // is cleared again below.
        diag::SetUnloading(true);
        EXPECT_FALSE(f.window.Form_QueryUnload());  // the shutdown closes it
        std::unique_ptr<ServerCore> core = f.window.close();
        diag::SetUnloading(false);
        EXPECT_EQ(f.calls.back(), "cancel");
        // 500 of 1000 and 400 of 800 give .5|.5, 250 and 200 give .25|.25. The 2 stands for the
        // maximised state from before minimising, which the next window comes back with.
        saved = f.dir.read("MainForm.pos");
        EXPECT_EQ(saved, "12.5|.5_.25|.25\r\n");
    }
    // The last two characters are cut because WindowFixture adds its own line end.
    WindowFixture next(saved.substr(0, saved.size() - 2));
    EXPECT_TRUE(next.form.visible());
    EXPECT_EQ(next.form.state(), WindowState::maximized);
    EXPECT_EQ(next.form.bounds(), (WindowBounds{500, 400, 250, 200}));
}

TEST(MainWindowRules, WithoutAWindowTheRulesDoNothing) {
    Fixture f(ProgramKind::gameserver);
    f.window.attach_form(nullptr);
    f.window.Form_Resize();
    f.window.Zeigen();
    f.window.RestoreWindowState();
    // Closing is refused even with no window attached, as long as the shutdown flag is not set.
    EXPECT_TRUE(f.window.Form_QueryUnload());
    EXPECT_EQ(f.window.form(), nullptr);
}

}  // namespace
}  // namespace shell
