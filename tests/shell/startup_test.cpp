/*
 * Runs a whole Application from its command line to its shutdown, with the server core and the
 * front end replaced by recorders. Both write into one list of events, so the tests can compare
 * the order of calls across them. A test acts as the user through the menu and form pointers kept
 * by the front end. Work posted to the event loop, such as releasing the core, happens only when
 * the test runs that loop. The start counter, the address opener and the choice of program folder
 * are tested without an Application.
 */
#include "shell/startup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "recording_front_end.h"
#include "scripted_window.h"
#include "shell/autostart.h"
#include "temp_folder.h"

namespace shell {
namespace {

using testing_support::RecordingFrontEnd;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

// A core that records the main window's calls.
class FakeCore : public ServerCore {
  public:
    // The list belongs to the test and must outlive the core, whose destructor still writes to it.
    explicit FakeCore(std::vector<std::string>* events) : events_(events) {}
    ~FakeCore() override { events_->push_back("core released"); }
    // Empty fields keep their separators: a relay start with port 10101 and three empty names
    // gives "core start 10101" followed by three spaces.
    void Start_Server(const ServerStart& s) override {
        events_->push_back("core start " + std::to_string(s.port) + " " + s.relay_server + " " +
                           s.skript_name + " " + s.game_name);
        // Sends a message back while the start call is still running, to show that it reaches the
        // main window's log.
        raise_log_message("core says started");
    }
    void Stop_Server() override { events_->push_back("core stop"); }
    void Cancel() override { events_->push_back("core cancel"); }

  private:
    std::vector<std::string>* events_;
};

class StartupTest : public ::testing::Test {
  protected:
    // The application receives factories, not finished objects. It owns the front end; front_end
    // is a plain pointer to it, set when the second factory runs, valid while the application
    // lives and replaced by the next start. Clearing the list drops events left by an earlier
    // application, including those from its destruction.
    std::unique_ptr<Application> make(ProgramKind kind) {
        events.clear();
        return std::make_unique<Application>(
            kind, [this](net::EventLoop&, Program&) { return std::make_unique<FakeCore>(&events); },
            [this](const StartSwitches&) {
                auto fe = std::make_unique<RecordingFrontEnd>(&events);
                front_end = fe.get();
                return fe;
            });
    }
    void start(Application& app, const std::string& command_line) {
        app.start({dir.path(), true}, "/opt/vintor/program", command_line);
    }
    bool has(const std::string& e) const {
        return std::find(events.begin(), events.end(), e) != events.end();
    }
    // An event that was not recorded gives events.size(). On the left of a "less than" check this
    // fails the check, so a missing event does not pass for an early one.
    size_t index_of(const std::string& e) const {
        return static_cast<size_t>(std::find(events.begin(), events.end(), e) - events.begin());
    }

    // dir comes first because xdg uses its path. The applications are locals of the test bodies,
    // so events outlives them and their cores.
    TempFolder dir;
    ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path() + "config"};
    std::vector<std::string> events;
    RecordingFrontEnd* front_end = nullptr;
};

TEST_F(StartupTest, FirstStartCreatesFilesAndAutostartEntrySecondStartCounts) {
    const std::string counter = "Vintor_RelayServer.v0.1.startcounter";
    {
        auto app = make(ProgramKind::relay);
        start(*app, "");
        for (const char* f : {"proxyserver", "proxyport", "data.maxgamescount", "data.serverport"})
            EXPECT_TRUE(dir.exists(f)) << f;
        EXPECT_EQ(dir.read(counter), "1\r\n");
        EXPECT_EQ(GetAutostart("Vintor_RelayServer"), app->program().constants.AutostartCommand);
        EXPECT_NE(app->program().constants.AutostartCommand.find("-BACKGROUND -STARTSERVER"),
                  std::string::npos);
    }
    // Removing the entry by hand makes the difference visible: if the second start wrote it again,
    // the check below would find it.
    RemoveAutostart("Vintor_RelayServer");
    {
        auto app = make(ProgramKind::relay);
        start(*app, "");
        EXPECT_EQ(dir.read(counter), "2\r\n");
        EXPECT_EQ(GetAutostart("Vintor_RelayServer"), "");  // later starts leave it alone
    }
}

TEST_F(StartupTest, StartCounterRules) {
    struct Case {
        const char* content;
        const char* after;
        bool first;
    };
    // Only a missing file or a stored 0 counts as a first start. "abc" and an empty line also
    // count on to 1, but they are not first starts, so the callback stays silent. The largest
    // 64-bit number is kept, since adding 1 would overflow.
    const Case cases[] = {
        {"0\r\n", "1\r\n", true},
        {"5\r\n", "6\r\n", false},
        {"abc\r\n", "1\r\n", false},
        {"\r\n", "1\r\n", false},
        {"7 starts\r\n", "8\r\n", false},
        {"9223372036854775807\r\n", "9223372036854775807\r\n", false},
    };
    for (const Case& c : cases) {
        dir.write("counter", c.content);
        bool called = false;
        EXPECT_EQ(advance_start_counter(dir / "counter", [&] { called = true; }), c.first)
            << c.content;
        EXPECT_EQ(called, c.first) << c.content;
        EXPECT_EQ(dir.read("counter"), c.after) << c.content;
    }
    bool called = false;
    EXPECT_TRUE(advance_start_counter(dir / "missing", [&] { called = true; }));
    EXPECT_TRUE(called);
    EXPECT_EQ(dir.read("missing"), "1\r\n");
}

TEST_F(StartupTest, SequenceLogAndShutdownOrder) {
    auto app = make(ProgramKind::relay);
    start(*app, "-LOG2 -DEBUG -STARTSERVER");
    // The debug window comes before every other window; the start command runs after showing.
    ASSERT_TRUE(has("open debug"));
    EXPECT_LT(index_of("open debug"), index_of("open icon Vintor_RelayServer"));
    EXPECT_LT(index_of("open icon Vintor_RelayServer"), index_of("open main"));
    EXPECT_LT(index_of("open main"), index_of("show"));
    EXPECT_LT(index_of("show"), index_of("core start 10101   "));
    EXPECT_TRUE(has("log start server on port 10101"));
    EXPECT_TRUE(has("log core says started"));
    EXPECT_TRUE(has("caption stop server"));

    // Starting from an empty list lets the shutdown be compared as a whole sequence. "core
    // released" is absent from it because the release waits for the event loop.
    events.clear();
    front_end->menu_->Beenden();  // "Programm beenden"
    const std::vector<std::string> closing = {"close debug", "close icon", "core cancel",
                                              "close main"};
    EXPECT_EQ(events, closing);
    app->loop().run_for(1000);  // the release and the end of the loop were posted
    EXPECT_TRUE(has("core released"));
    EXPECT_TRUE(app->loop().stopped());
    EXPECT_TRUE(IsUnloading());

    // Messages of the main window appear with the prefix "Log: ", between the lines of the program
    // itself. "Exit" is in the file but not in the debug window, because closing that window
    // unregisters the view before the line is written.
    EXPECT_EQ(dir.read("log.txt"),
              "Programmstart\r\nfirst start\r\nLoadStandard\r\nloading TaskIcon ...\r\n"
              "loading MainForm ...\r\nloading ready\r\nready to show me\r\n"
              "Log: start server on port 10101\r\nLog: core says started\r\n"
              "Start-Prozess ready\r\nUnloading now...\r\nExit\r\n");
    // The debug window saw the lines up to the start of the shutdown.
    ASSERT_FALSE(front_end->debug_lines.empty());
    EXPECT_EQ(front_end->debug_lines.front(), "Programmstart");
    EXPECT_EQ(front_end->debug_lines.back(), "Unloading now...");

    front_end->menu_->Beenden();  // a second request during the shutdown changes nothing
    EXPECT_EQ(dir.read("log.txt").find("Unloading now...\r\nExit\r\nUnloading"), std::string::npos);
}

// -LOG1 writes no log.txt, unlike -LOG2 in the test above, and -BACKGROUND alone shows the window
// minimized without starting the server.
TEST_F(StartupTest, NoSwitchesNoStartNoLogFile) {
    auto app = make(ProgramKind::gameserver);
    start(*app, "-BACKGROUND -LOG1");
    EXPECT_FALSE(has("open debug"));
    EXPECT_TRUE(has("show minimized"));
    // Compares just the beginning, since the rest of a start event depends on the settings.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](auto& e) { return e.starts_with("core start"); }),
              0);
    EXPECT_FALSE(dir.exists("log.txt"));
    EXPECT_TRUE(app->program().state.StartMinimized);
    EXPECT_FALSE(app->program().state.AutoStartServer);
    for (const char* f :
         {"data.relayserver", "data.skriptname", "data.gamename", "data.senddatainterval"})
        EXPECT_TRUE(dir.exists(f)) << f;
    EXPECT_FALSE(dir.exists("data.serverport"));
}

TEST_F(StartupTest, ResetDeletesLastRunsTraceFilesButKeepsInfoFiles) {
    dir.write("debugfile.prozesse", "|A|\r\n");
    dir.write("debugfile.prozesse.3", "x");
    // Shares the beginning "debugfile.prozess" with the files to be deleted, so a reset that
    // matched on that much would remove it too.
    dir.write("debugfile.prozessinfo.1", "x");
    auto app = make(ProgramKind::relay);
    start(*app, "");
    EXPECT_FALSE(dir.exists("debugfile.prozesse"));
    EXPECT_FALSE(dir.exists("debugfile.prozesse.3"));
    EXPECT_TRUE(dir.exists("debugfile.prozessinfo.1"));
}

TEST_F(StartupTest, GameServerStartUsesStoredSettings) {
    // Written before the start, because the settings are loaded during it. The lower-case switch
    // below shows that letter case does not matter there.
    dir.write("data.gamename", "Chess Night\r\n");
    auto app = make(ProgramKind::gameserver);
    start(*app, "-startserver");
    EXPECT_TRUE(
        has("log start game \"Chess Night\" with skript \"standard\" on relayserver "
            "\"localhost:10101\""));
    // The port is 0 here; a game server is given the relay's address instead.
    EXPECT_TRUE(has("core start 0 localhost:10101 standard Chess Night"));
    EXPECT_TRUE(has("caption stop game"));
}

TEST_F(StartupTest, OptionenOpensOneDialogAtATimeAndShutdownClosesIt) {
    auto app = make(ProgramKind::relay);
    start(*app, "");
    // A reference to the live menu, so options_enabled below shows the current state and not that
    // at the start.
    const TaskIconMenu& menu = *front_end->menu_;
    EXPECT_TRUE(menu.options_enabled);
    events.clear();
    menu.Optionen();
    EXPECT_EQ(events, (std::vector<std::string>{"options disabled", "open options"}));
    ASSERT_NE(front_end->options_, nullptr);
    EXPECT_EQ(front_end->options_->txtServerPort, "10101");
    EXPECT_FALSE(menu.options_enabled);
    // The call itself must check the flag: the test bypasses the icon, which would merely grey out
    // the entry. The event count stays at 2.
    menu.Optionen();  // the entry is disabled meanwhile
    EXPECT_EQ(events.size(), 2u);

    // "Update" with "abc" as port stores and shows 10101 at once.
    front_end->options_->txtServerPort = "abc";
    front_end->options_->btnUpdate_Click();
    EXPECT_EQ(front_end->options_->txtServerPort, "10101");
    EXPECT_EQ(dir.read("data.serverport"), "10101\r\n");

    events.clear();
    front_end->options_->btnClose_Click();
    EXPECT_EQ(events, (std::vector<std::string>{"close options", "options enabled"}));
    // The application forgets the form at once, while the object itself lives until the loop runs.
    // Destroying it earlier would pull it away from under its own btnClose_Click.
    EXPECT_EQ(app->options_form(), nullptr);
    app->loop().poll();  // the form is released after its own call

    // Open again: the shutdown closes it in opening order, after the main window.
    menu.Optionen();
    events.clear();
    menu.Beenden();
    EXPECT_EQ(events, (std::vector<std::string>{"close icon", "core cancel", "close main",
                                                "close options", "options enabled"}));
    EXPECT_EQ(app->options_form(), nullptr);
    menu.Optionen();  // nothing opens during the shutdown
    EXPECT_EQ(app->options_form(), nullptr);
}

TEST_F(StartupTest, ZeigenReachesTheMainWindow) {
    auto app = make(ProgramKind::relay);
    start(*app, "");
    testing_support::ScriptedWindow form;
    // Connected before the window is shown, because showing a ScriptedWindow already raises the
    // resize notification.
    form.on_resize = [&] { app->main_window()->Form_Resize(); };
    app->main_window()->attach_form(&form);
    form.set_visible(true);
    // A request to close the window hides it and leaves the program running, so Zeigen can bring
    // it back.
    app->main_window()->Form_QueryUnload();
    EXPECT_FALSE(form.visible());
    front_end->menu_->Zeigen();
    EXPECT_TRUE(form.visible());
    EXPECT_EQ(form.raised, 1);
    EXPECT_TRUE(dir.exists("MainForm.pos"));  // loading read it and left it empty
    // form is declared after app and so destroyed before it; detaching keeps the main window from
    // holding a dangling pointer.
    app->main_window()->attach_form(nullptr);
}

TEST(AddressOpener, HandsTheAddressOverAsOneArgumentAndReapsTheChild) {
    TempFolder dir;
    net::EventLoop loop;
    // touch stands in for the browser because it leaves a file behind, named exactly like the
    // argument it received.
    AddressOpener opener(loop, "touch");
    // Nothing in the address reaches a shell: the whole text is one file name for touch.
    const std::string address = dir / "a b;$(echo x)&'q'";
    EXPECT_TRUE(opener.OpenAddress(address));
    EXPECT_EQ(opener.running(), 1u);
    // The child counts as running until the loop has reaped it. The wait ends as soon as that
    // happens and lasts at most 200 rounds of 20 ms, about 4 seconds.
    for (int i = 0; i < 200 && opener.running() > 0; ++i) loop.run_for(20);
    EXPECT_EQ(opener.running(), 0u);
    EXPECT_TRUE(std::filesystem::exists(address));

    AddressOpener missing(loop, "/nonexistent/opener");
    // A program that cannot be started is reported by the return value, and no child remains
    // counted.
    EXPECT_FALSE(missing.OpenAddress("https://example.org/"));
    EXPECT_EQ(missing.running(), 0u);
}

// A null and an empty environment value both fall back to the folder of the program file. The
// result ends in a slash, and a relative folder is made absolute; only its two ends are checked,
// as the middle depends on the current directory.
TEST(ProgramFolder, EnvironmentFirstThenProgramFileFolder) {
    ProgramFolderChoice env = choose_program_folder("/srv/vintor", "/opt/bin/prog");
    EXPECT_EQ(env.folder, "/srv/vintor/");
    EXPECT_TRUE(env.from_env);
    ProgramFolderChoice exe = choose_program_folder(nullptr, "/opt/bin/prog");
    EXPECT_EQ(exe.folder, "/opt/bin/");
    EXPECT_FALSE(exe.from_env);
    EXPECT_EQ(choose_program_folder("", "/opt/bin/prog").folder, "/opt/bin/");
    ProgramFolderChoice rel = choose_program_folder("rel/home", "/opt/bin/prog");
    EXPECT_EQ(rel.folder.front(), '/');
    EXPECT_TRUE(rel.folder.ends_with("/rel/home/"));
}

TEST(ProgramFolder, PrepareCreatesMissingAndRejectsUnwritable) {
    TempFolder dir;
    // No value means success; otherwise the result holds the error text. Missing parent folders
    // are created as well.
    EXPECT_EQ(prepare_program_folder(dir / "new/deeper/"), std::nullopt);
    EXPECT_TRUE(dir.exists("new/deeper"));
    // Nobody, root included, can create files in /proc.
    std::optional<std::string> error = prepare_program_folder("/proc/");
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("not writable"), std::string::npos);
    // A path that exists but is a file cannot serve as the folder and must give an error.
    dir.write("plainfile", "x");
    EXPECT_TRUE(prepare_program_folder(dir / "plainfile").has_value());
}

}  // namespace
}  // namespace shell
