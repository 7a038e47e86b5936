/*
 * Runs typed lines through ConsoleCommands and checks the printed answers, the window caption and
 * the calls that reach a recording core. Fixture joins the parts as a program would: commands act
 * on a MainWindow and on menu callbacks, the Optionen callback builds an OptionsForm and hands it
 * to the commands, and closing the form takes it away again. Settings live in a temporary folder,
 * so the tests start from defaults and can read back what a command stored.
 */
#include "shell/console_commands.h"

#include <gtest/gtest.h>

#include "recording_front_end.h"
#include "shell/autostart.h"
#include "shell/main_window.h"
#include "shell/options_form.h"
#include "temp_folder.h"

namespace shell {
namespace {

using testing_support::RecordingFrontEnd;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

class Core : public ServerCore {
  public:
    explicit Core(std::vector<std::string>* calls) : calls_(calls) {}
    void Start_Server(const ServerStart&) override { calls_->push_back("start"); }
    void Stop_Server() override { calls_->push_back("stop"); }
    // Reports the removal from inside the call, so the window is back at "start game" by the time
    // the cancel command returns.
    void Cancel_RemovingGame() override {
        calls_->push_back("cancel removing");
        raise_game_removed();
    }
    void Cancel() override {}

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
        program.constants = InitConstants(kind, dir.path(), "/opt/vintor/prog", false);
        program.settings.set_folder(dir.path());
        program.settings.LoadSettings(kind);
        window.Load(std::make_unique<Core>(&calls));
        menu.Optionen = [this] {
            ++opened;
            form = std::make_unique<OptionsForm>(program);
            // Closing detaches the form from the commands but leaves the object in form until the
            // next opening replaces it; resetting the pointer here would destroy the form while
            // its own callback is still running.
            form->OnClosed = [this] {
                commands.set_options(nullptr);
                menu.options_enabled = true;
            };
            form->Form_Load();
            menu.options_enabled = false;
            commands.set_options(form.get());
        };
        menu.Beenden = [this] { ++quit; };
        commands.set_main_window(&window);
        commands.set_menu(&menu);
    }
    // Runs one typed line and returns what it printed, one line each.
    std::vector<std::string> type(std::string_view line) {
        out.clear();
        commands.handle_line(line);
        return out;
    }
    // Compares whole lines, so expected option fields need their two leading spaces, and sees just
    // the latest command because type() empties out first.
    bool printed(const std::string& line) const {
        return std::find(out.begin(), out.end(), line) != out.end();
    }

    TempFolder dir;
    // Must follow dir, whose path it is built from; it points the user configuration into the
    // temporary folder for the fixture's lifetime.
    ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path() + "config"};
    Program program;
    std::vector<std::string> ui, calls, out;
    RecordingFrontEnd front_end;
    MainWindow window;
    TaskIconMenu menu;
    std::unique_ptr<OptionsForm> form;
    int opened = 0, quit = 0;
    // Declared last and so destroyed first, while the window, menu and form it was given pointers
    // to still exist.
    ConsoleCommands commands{[this](std::string_view line) { out.emplace_back(line); }};
};

TEST(ConsoleCommands, StartAndStopFollowTheMenuEntry) {
    Fixture f(ProgramKind::gameserver);
    f.type("stop");
    EXPECT_TRUE(f.printed("stop: not now; the menu offers \"start game\""));
    f.type("  START ");
    EXPECT_EQ(f.window.caption(), "stop game");
    f.type("start");
    EXPECT_TRUE(f.printed("start: not now; the menu offers \"stop game\""));
    f.type("stop");
    EXPECT_EQ(f.window.caption(), "cancel removing game");
    f.type("cancel");
    EXPECT_EQ(f.window.caption(), "start game");
    // The refused stop and start are absent: a command that does not fit the menu entry does not
    // reach the core.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"start", "stop", "cancel removing"}));

    Fixture relay(ProgramKind::relay);
    relay.type("start");
    EXPECT_EQ(relay.window.caption(), "stop server");
    relay.type("stop");
    EXPECT_EQ(relay.window.caption(), "start server");
}

TEST(ConsoleCommands, OptionsShowSetAndClose) {
    Fixture f(ProgramKind::relay);
    f.type("options");
    EXPECT_EQ(f.opened, 1);
    EXPECT_TRUE(f.printed("  Server-Port: 10101"));
    EXPECT_TRUE(f.printed("  Version: 0.1"));
    EXPECT_TRUE(f.printed("  [ ] start this program automatically with windows"));
    f.type("options");  // open already: shown again, not opened twice
    EXPECT_EQ(f.opened, 1);

    f.type("set port abc");
    EXPECT_TRUE(f.printed("  Server-Port: 10101"));
    EXPECT_EQ(f.dir.read("data.serverport"), "10101\r\n");
    // A field is found by part of its label in any letter case: COUNT finds "max. Games-Count". A
    // part that fits two labels and one that fits none get the same answer.
    f.type("set COUNT 7");
    EXPECT_TRUE(f.printed("  max. Games-Count: 7"));
    f.type("set - 7");  // matches both labels
    EXPECT_TRUE(f.printed("set: no single field matches \"-\""));
    f.type("set nothing 1");
    EXPECT_TRUE(f.printed("set: no single field matches \"nothing\""));

    f.type("autostart on");
    EXPECT_TRUE(f.printed("  [x] start this program automatically with windows"));
    EXPECT_EQ(GetAutostart(f.program.constants.ProgramName), f.program.constants.AutostartCommand);
    f.type("autostart maybe");
    EXPECT_TRUE(f.printed("autostart: on or off"));
    f.type("autostart off");
    EXPECT_EQ(GetAutostart(f.program.constants.ProgramName), "");

    f.type("close");
    EXPECT_TRUE(f.menu.options_enabled);
    f.type("close");
    EXPECT_TRUE(f.printed("close: the options are not open"));
}

TEST(ConsoleCommands, SetOpensTheOptionsAndKeepsSpacesInTheValue) {
    Fixture f(ProgramKind::gameserver);
    // With no form open, set opens one first. The blanks before and after the value are dropped,
    // the two inside it stay.
    f.type("set game-name   Chess  Night  ");
    EXPECT_EQ(f.opened, 1);
    EXPECT_EQ(f.program.settings.GameName(), "Chess  Night");
    EXPECT_TRUE(f.printed("  Game-Name: Chess  Night"));
    f.type("set interval 0");
    EXPECT_TRUE(f.printed("  SendData-Interval: 100"));
}

TEST(ConsoleCommands, QuitHelpAndUnknownWords) {
    Fixture f(ProgramKind::relay);
    EXPECT_TRUE(f.type("").empty());
    EXPECT_FALSE(f.type("help").empty());
    f.type("dance");
    EXPECT_TRUE(f.printed("unknown command \"dance\"; type help for the commands"));
    f.type("exit");
    f.type("Quit");
    EXPECT_EQ(f.quit, 2);
    // Without a menu (the icon closed at shutdown) nothing is reached.
    f.commands.set_menu(nullptr);
    // Both commands go through the menu, so quit stays at 2 and options gets an answer instead of
    // a form.
    f.type("quit");
    f.type("options");
    EXPECT_EQ(f.quit, 2);
    EXPECT_TRUE(f.printed("the options cannot be opened now"));
}

}  // namespace
}  // namespace shell
