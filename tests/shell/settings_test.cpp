/*
 * Checks SettingsStore, which keeps each setting in a file of its own as a line ending in CR LF,
 * and InitConstants, which derives the program's names, paths and autostart command. Loading
 * creates missing files with their defaults and covers just the keys of the given program kind.
 * Setters correct a value first, then change both memory and file. Reading is more lenient than
 * writing: a port of -7 in the file is kept, while the setter would turn it into 10101.
 */
#include "shell/settings.h"

#include <gtest/gtest.h>

#include <limits>

#include "temp_folder.h"

namespace shell {
namespace {

using testing_support::TempFolder;

TEST(Settings, FirstLoadCreatesEveryFileWithItsDefault) {
    TempFolder dir;
    SettingsStore relay(dir.path());
    relay.LoadProxySettings();
    relay.LoadSettings(ProgramKind::relay);
    EXPECT_EQ(dir.read("data.maxgamescount"), "100\r\n");
    EXPECT_EQ(dir.read("data.serverport"), "10101\r\n");
    // An empty default still creates its file, holding nothing but the line end.
    EXPECT_EQ(dir.read("proxyserver"), "\r\n");
    EXPECT_EQ(dir.read("proxyport"), "0\r\n");
    EXPECT_FALSE(dir.exists("data.relayserver"));  // the relay reads only its own keys
    EXPECT_EQ(relay.MaxGamesCount(), 100);
    EXPECT_EQ(relay.ServerPort(), 10101);
    EXPECT_EQ(relay.ProxyServer(), "");
    EXPECT_EQ(relay.ProxyPort(), 0);

    // Uses the folder the relay has already filled, so both kinds can keep their files side by
    // side.
    SettingsStore game(dir.path());
    game.LoadSettings(ProgramKind::gameserver);
    EXPECT_EQ(dir.read("data.relayserver"), "localhost:10101\r\n");
    EXPECT_EQ(dir.read("data.skriptname"), "standard\r\n");
    EXPECT_EQ(dir.read("data.gamename"), "unnamed game\r\n");
    EXPECT_EQ(dir.read("data.senddatainterval"), "100\r\n");
    EXPECT_EQ(dir.read("data.skriptstepbudget"), "10000000\r\n");
    // Together with the file content above, this ties the constant to 10000000.
    EXPECT_EQ(game.SkriptStepBudget(), shell::kDefaultSkriptStepBudget);
    EXPECT_EQ(game.RelayServer(), "localhost:10101");
    EXPECT_EQ(game.SkriptName(), "standard");
    EXPECT_EQ(game.GameName(), "unnamed game");
    EXPECT_EQ(game.SendDataInterval(), 100);
}

TEST(Settings, ReadPathAppliesNoWriteRule) {
    TempFolder dir;
    struct Case {
        const char* content;
        int32_t port;
    };
    // Just the first line counts, and from it the number at its start. Halves go to the even
    // neighbour, so 2.5 gives 2 but 3.5 gives 4. Text without a number gives 0, and a number
    // beyond 32 bits gives the largest int32_t.
    const Case cases[] = {
        {"abc\r\n", 0},           {"  8080 tail\r\n", 8080},
        {"2.5\r\n", 2},           {"3.5\r\n", 4},
        {"-7\r\n", -7},           {"\r\n", 0},
        {"1234\r\n99\r\n", 1234}, {"99999999999\r\n", 2147483647},
    };
    for (const Case& c : cases) {
        dir.write("data.serverport", c.content);
        SettingsStore s(dir.path());
        s.LoadSettings(ProgramKind::relay);
        EXPECT_EQ(s.ServerPort(), c.port) << c.content;
    }
    // The address keeps its spaces and gets no port when read; SetRelayServer would trim it and
    // append ":10101".
    dir.write("data.relayserver", "  somehost  \r\nsecond line\r\n");
    dir.write("data.skriptstepbudget", "-5\r\n");
    SettingsStore s(dir.path());
    s.LoadSettings(ProgramKind::gameserver);
    EXPECT_EQ(s.RelayServer(), "  somehost  ");  // used unchanged
    EXPECT_EQ(s.SkriptStepBudget(), 0);          // below 0 is no limit too
}

// Runs the same checks over every listed relay limit, calling each getter through a member
// pointer. Sizes and times differ in what 0 means, and the settings in seconds have a lower
// ceiling, kMaxDeadlineSeconds, than the other limits.
TEST(Settings, RelayBoundsAndDeadlinesAreReadFromTheirFiles) {
    constexpr int32_t kMost = std::numeric_limits<int32_t>::max();
    struct Case {
        const char* file;
        int32_t (SettingsStore::*get)() const;
        int32_t default_value;
        int32_t zero;  // what 0 gives: the default for a size, itself for a time
        int32_t most;  // what a value beyond 32 bits gives
    };
    const Case cases[] = {
        {"data.streamholdbytes", &SettingsStore::StreamHoldBytes, 1048576, 1048576, kMost},
        {"data.streamqueuebytes", &SettingsStore::StreamQueueBytes, 8388608, 8388608, kMost},
        {"data.waitingstatebytes", &SettingsStore::WaitingStateBytes, 33554432, 33554432, kMost},
        {"data.waitingactionbytes", &SettingsStore::WaitingActionBytes, 1048576, 1048576, kMost},
        {"data.useractionbytes", &SettingsStore::UserActionBytes, 262144, 262144, kMost},
        {"data.streamholdgracems", &SettingsStore::StreamHoldGraceMs, 2000, 0, kMost},
        {"data.requestheadseconds", &SettingsStore::RequestHeadSeconds, 60, 0, kMaxDeadlineSeconds},
        {"data.requestbodyseconds", &SettingsStore::RequestBodySeconds, 60, 0, kMaxDeadlineSeconds},
        {"data.sendstallseconds", &SettingsStore::SendStallSeconds, 30, 0, kMaxDeadlineSeconds},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TempFolder dir;
        {
            // Loading as a game server first shows that it leaves this file alone; the relay load
            // on the same store then creates it.
            SettingsStore s(dir.path());
            s.LoadSettings(ProgramKind::gameserver);
            EXPECT_FALSE(dir.exists(c.file));  // a relay setting
            s.LoadSettings(ProgramKind::relay);
            EXPECT_EQ(dir.read(c.file), std::to_string(c.default_value) + "\r\n");
            EXPECT_EQ((s.*c.get)(), c.default_value);
        }
        // Text without a number reads as 0 and so shares the result for 0. A negative value gives
        // the default even for times: for data.sendstallseconds 0 stays 0, but -5 gives 30.
        const struct {
            const char* content;
            int32_t value;
        } reads[] = {{"1234\r\n", 1234},          {"1\r\n", 1},      {"0\r\n", c.zero},
                     {"-5\r\n", c.default_value}, {"x\r\n", c.zero}, {"99999999999\r\n", c.most}};
        for (const auto& r : reads) {
            dir.write(c.file, r.content);
            // A new store for each content, so the value comes from the file just written and not
            // from an earlier load.
            SettingsStore s(dir.path());
            s.LoadSettings(ProgramKind::relay);
            EXPECT_EQ((s.*c.get)(), r.value) << r.content;
        }
    }
}

// The setters work without a load beforehand. Each has its own lower limit: 0 is a valid number of
// games, but a port or an interval of 0 is replaced by its default. The port has no upper limit
// here, so 70000 is stored as given.
TEST(Settings, IntegerWriteRules) {
    TempFolder dir;
    SettingsStore s(dir.path());
    struct Case {
        void (SettingsStore::*set)(int32_t);
        int32_t (SettingsStore::*get)() const;
        const char* file;
        int32_t given;
        int32_t stored;
    };
    const Case cases[] = {
        {&SettingsStore::SetServerPort, &SettingsStore::ServerPort, "data.serverport", 0, 10101},
        {&SettingsStore::SetServerPort, &SettingsStore::ServerPort, "data.serverport", -5, 10101},
        {&SettingsStore::SetServerPort, &SettingsStore::ServerPort, "data.serverport", 70000,
         70000},
        {&SettingsStore::SetMaxGamesCount, &SettingsStore::MaxGamesCount, "data.maxgamescount", -3,
         0},
        {&SettingsStore::SetMaxGamesCount, &SettingsStore::MaxGamesCount, "data.maxgamescount", 0,
         0},
        {&SettingsStore::SetMaxGamesCount, &SettingsStore::MaxGamesCount, "data.maxgamescount", 7,
         7},
        {&SettingsStore::SetSendDataInterval, &SettingsStore::SendDataInterval,
         "data.senddatainterval", -1, 100},
        {&SettingsStore::SetSendDataInterval, &SettingsStore::SendDataInterval,
         "data.senddatainterval", 0, 100},
        {&SettingsStore::SetSendDataInterval, &SettingsStore::SendDataInterval,
         "data.senddatainterval", 250, 250},
    };
    for (const Case& c : cases) {
        (s.*c.set)(c.given);
        EXPECT_EQ((s.*c.get)(), c.stored) << c.file << " " << c.given;
        // The file is checked as well as the getter, because a setter must write the corrected
        // value, not the one it was given.
        EXPECT_EQ(dir.read(c.file), std::to_string(c.stored) + "\r\n");
    }
}

// Trimming comes before the test for empty text, so a few spaces give the same default as "". For
// the relay address the port is added last, and just when the text holds no colon: "  myhost  "
// becomes "myhost" and then "myhost:10101", while ":" stays as it is.
TEST(Settings, TextWriteRules) {
    TempFolder dir;
    SettingsStore s(dir.path());
    struct Case {
        const char* given;
        const char* stored;
    };
    const Case relay_cases[] = {
        {"  myhost  ", "myhost:10101"},
        {"myhost:8080", "myhost:8080"},
        {"", "localhost:10101"},
        {"   ", "localhost:10101"},
        {":", ":"},
        {"[::1]", "[::1]"},  // holds a colon, so nothing is appended
    };
    for (const Case& c : relay_cases) {
        s.SetRelayServer(c.given);
        EXPECT_EQ(s.RelayServer(), c.stored) << c.given;
        EXPECT_EQ(dir.read("data.relayserver"), std::string(c.stored) + "\r\n");
    }
    s.SetSkriptName("  chess ");
    EXPECT_EQ(s.SkriptName(), "chess");
    s.SetSkriptName(" ");
    EXPECT_EQ(s.SkriptName(), "standard");
    EXPECT_EQ(dir.read("data.skriptname"), "standard\r\n");
    s.SetGameName(" My Game ");
    EXPECT_EQ(s.GameName(), "My Game");
    s.SetGameName("");
    EXPECT_EQ(s.GameName(), "unnamed game");
    EXPECT_EQ(dir.read("data.gamename"), "unnamed game\r\n");
}

TEST(Settings, WrittenValueIsReadBackNextStart) {
    TempFolder dir;
    {
        SettingsStore s(dir.path());
        s.LoadSettings(ProgramKind::relay);
        s.SetServerPort(8181);
    }
    // The first store is gone by now, so 8181 can come from nowhere but the file.
    SettingsStore s(dir.path());
    s.LoadSettings(ProgramKind::relay);
    EXPECT_EQ(s.ServerPort(), 8181);
}

// The folder gets a closing slash when it lacks one, because file names are appended to it
// directly: "/srv/vintor/" plus the program name, ".v0.1" and ".startcounter". The program path is
// quoted in the autostart command, so a space in it would not split the path.
TEST(Constants, NamesAndFiles) {
    ProgramConstants c =
        InitConstants(ProgramKind::relay, "/srv/vintor", "/opt/v/Vintor_RelayServer", false);
    EXPECT_EQ(c.ProgramName, "Vintor_RelayServer");
    EXPECT_EQ(c.ProgramVersion, "0.1");
    EXPECT_EQ(c.ProgramFolder, "/srv/vintor/");
    EXPECT_EQ(c.NewLine, "\r\n");
    EXPECT_EQ(c.StartCounterFile, "/srv/vintor/Vintor_RelayServer.v0.1.startcounter");
    EXPECT_EQ(c.AutostartCommand, "\"/opt/v/Vintor_RelayServer\" -BACKGROUND -STARTSERVER");

    ProgramConstants g =
        InitConstants(ProgramKind::gameserver, "/home/u/gs/", "/opt/v/Vintor_GameServer", true);
    // A folder that already ends in a slash does not get a second one.
    EXPECT_EQ(g.ProgramFolder, "/home/u/gs/");
    EXPECT_EQ(g.StartCounterFile, "/home/u/gs/Vintor_GameServer.v0.1.startcounter");
    // A folder given by VINTOR_HOME is passed on, or the started program would use another one.
    EXPECT_EQ(
        g.AutostartCommand,
        "env \"VINTOR_HOME=/home/u/gs/\" \"/opt/v/Vintor_GameServer\" -BACKGROUND -STARTSERVER");
}

}  // namespace
}  // namespace shell
