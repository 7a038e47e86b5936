#include "shell/main_window.h"

#include <gtest/gtest.h>

#include "recording_front_end.h"

namespace shell {
namespace {

using testing_support::RecordingFrontEnd;

class ScriptedCore : public ServerCore {
  public:
    explicit ScriptedCore(std::vector<std::string>* calls) : calls_(calls) {}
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
    std::unique_ptr<ServerCore> released = f.window.close();
    EXPECT_EQ(f.calls.back(), "cancel");
    EXPECT_EQ(f.window.core(), nullptr);
    f.core->say("after close");  // no longer reaches the window
    EXPECT_EQ(f.window.log_box(), "hello\r\n");
}

}  // namespace
}  // namespace shell
