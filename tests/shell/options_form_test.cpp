/*
 * Drives OptionsForm without a real window: tests put text into the form's public fields, call its
 * button handlers, then compare what the form shows with the settings and the data files. The
 * fixture builds a Program in a temporary folder and loads the settings before the form, so no
 * case sees values stored by another. Autostart is checked through its own functions, with
 * XDG_CONFIG_HOME pointing into the same folder.
 */
#include "shell/options_form.h"

#include <gtest/gtest.h>

#include "base/number.h"
#include "base/text.h"
#include "shell/autostart.h"
#include "temp_folder.h"

namespace shell {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempFolder;

// Members are built in declaration order: xdg needs the path of dir, and form is bound to program
// while that is still unfilled. Form_Load therefore comes last in the constructor, after the
// constants and settings it shows are in place.
struct Fixture {
    explicit Fixture(ProgramKind kind) {
        program.kind = kind;
        program.constants = InitConstants(kind, dir.path(), "/opt/vintor/prog", false);
        program.settings.set_folder(dir.path());
        program.settings.LoadSettings(kind);
        form.Form_Load();
    }
    TempFolder dir;
    ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path() + "config"};
    Program program;
    OptionsForm form{program};
};

TEST(OptionsForm, LoadShowsLabelsAndCurrentSettings) {
    Fixture relay(ProgramKind::relay);
    EXPECT_EQ(relay.form.lblDeveloper, kDeveloperName);
    EXPECT_EQ(relay.form.lblVersion, "0.1");
    EXPECT_EQ(relay.form.txtGamesCount, "100");
    EXPECT_EQ(relay.form.txtServerPort, "10101");
    EXPECT_FALSE(relay.form.chkAutoStart);
    // ASSERT rather than EXPECT, so a short list ends the test before fields()[1] is read.
    ASSERT_EQ(relay.form.fields().size(), 2u);
    EXPECT_STREQ(relay.form.fields()[1].label, "Server-Port:");

    Fixture game(ProgramKind::gameserver);
    EXPECT_EQ(game.form.txtRelayServer, "localhost:10101");
    EXPECT_EQ(game.form.txtSkriptName, "standard");
    EXPECT_EQ(game.form.txtGameName, "unnamed game");
    EXPECT_EQ(game.form.txtSendDataInterval, "100");
    ASSERT_EQ(game.form.fields().size(), 4u);
    EXPECT_STREQ(game.form.fields()[3].label, "SendData-Interval:");
}

TEST(OptionsForm, RelayUpdateStoresAndShowsSubstitutedValues) {
    struct Case {
        const char* games;
        const char* port;
        const char* games_shown;
        const char* port_shown;
    };
    // Text without a leading number counts as 0, and a port of 0 or less becomes 10101, so "abc"
    // ends as 10101. Halves go to the even neighbour: 8080.5 gives 8080, 8081.5 gives 8082.
    // Numbers beyond 32 bits stop at 2147483647.
    const Case cases[] = {
        {"50", "abc", "50", "10101"},   {"-3", "0", "0", "10101"},
        {"0", "-8080", "0", "10101"},   {" 7 games", "8080.5", "7", "8080"},
        {"2.5", "8081.5", "2", "8082"}, {"", "99999999999", "0", "2147483647"},
    };
    for (const Case& c : cases) {
        Fixture f(ProgramKind::relay);
        f.form.txtGamesCount = c.games;
        f.form.txtServerPort = c.port;
        f.form.btnUpdate_Click();
        EXPECT_EQ(f.form.txtGamesCount, c.games_shown) << c.games;
        EXPECT_EQ(f.form.txtServerPort, c.port_shown) << c.port;
        EXPECT_EQ(f.dir.read("data.serverport"), std::string(c.port_shown) + "\r\n");
        EXPECT_EQ(f.dir.read("data.maxgamescount"), std::string(c.games_shown) + "\r\n");
        EXPECT_EQ(base::write_int(f.program.settings.ServerPort()), c.port_shown);
    }
}

TEST(OptionsForm, GameServerUpdateAppliesEachRule) {
    Fixture f(ProgramKind::gameserver);
    f.form.txtRelayServer = "  relay.example  ";
    f.form.txtSkriptName = "  ";
    f.form.txtGameName = " Chess Night ";
    f.form.txtSendDataInterval = "-1";
    f.form.btnUpdate_Click();
    EXPECT_EQ(f.form.txtRelayServer, "relay.example:10101");
    EXPECT_EQ(f.form.txtSkriptName, "standard");
    EXPECT_EQ(f.form.txtGameName, "Chess Night");
    EXPECT_EQ(f.form.txtSendDataInterval, "100");
    EXPECT_EQ(f.dir.read("data.gamename"), "Chess Night\r\n");

    // The name fields still hold what the first update put there. An emptied relay address falls
    // back to the default, and "250ms" counts as its leading 250.
    f.form.txtRelayServer = "";
    f.form.txtSendDataInterval = "250ms";
    f.form.btnUpdate_Click();
    EXPECT_EQ(f.form.txtRelayServer, "localhost:10101");
    EXPECT_EQ(f.program.settings.SendDataInterval(), 250);
}

TEST(OptionsForm, CheckBoxFollowsAndSwitchesTheAutostartEntry) {
    Fixture f(ProgramKind::relay);
    const std::string& name = f.program.constants.ProgramName;
    const std::string& command = f.program.constants.AutostartCommand;
    f.form.chkAutoStart_Click(true);
    EXPECT_EQ(GetAutostart(name), command);
    f.form.chkAutoStart_Click(false);
    EXPECT_EQ(GetAutostart(name), "");

    // An entry whose command differs only in letter case counts as set.
    SetAutostart(name, base::to_upper(command));
    f.form.Form_Load();
    EXPECT_TRUE(f.form.chkAutoStart);
    // An entry under the right name is not enough: the extra switch makes the command differ, so
    // the box is cleared.
    SetAutostart(name, command + " -LOG2");
    f.form.Form_Load();
    EXPECT_FALSE(f.form.chkAutoStart);
}

TEST(OptionsForm, CloseRaisesClosed) {
    Fixture f(ProgramKind::relay);
    f.form.btnClose_Click();  // nobody listening: nothing happens
    int closed = 0;
    f.form.OnClosed = [&] { ++closed; };
    f.form.btnClose_Click();
    // One, not two: the click made before OnClosed was set is not delivered later.
    EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace shell
