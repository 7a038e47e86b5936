// The main window's logic, free of any toolkit: its log (LogText with the 32000-character rule),
// the server core it owns, and the one menu entry whose caption is the state of the server.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "shell/server_core.h"
#include "shell/settings.h"

namespace shell {

class FrontEnd;

class MainWindow {
  public:
    MainWindow(Program& program, FrontEnd& front_end);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Loading: takes the server core (myMainInterface) and handles its events.
    void Load(std::unique_ptr<ServerCore> core);

    // "Log: " + text to WriteLog, then text into the log box and on to the front-end.
    void LogText(std::string_view text);

    // Relay: listen on ServerPort. Game server: empty texts are replaced by the settings.
    void Start_Server(std::string relay_server = {}, std::string skript_name = {},
                      std::string game_name = {});
    void Stop_Server();

    // A click on the menu entry mnu_ControlServer.
    void mnu_ControlServer_Click();
    // The start command run by STARTSERVER (and the menu's start).
    void start_command() { Start_Server(); }

    // Shutdown: cancels the server core and hands it back for release after the current handler.
    std::unique_ptr<ServerCore> close();

    const std::string& caption() const { return caption_; }
    const std::string& log_box() const { return log_box_; }
    // The window's caption: "RelayServer" or "GameServer".
    const char* title() const;
    ServerCore* core() const { return core_.get(); }

  private:
    void set_caption(std::string caption);
    void myMainInterface_LogMessage(const std::string& text) { LogText(text); }
    void myMainInterface_GameRemoved();

    Program& program_;
    FrontEnd& front_end_;
    std::unique_ptr<ServerCore> core_;
    std::string caption_;
    std::string log_box_;
};

}  // namespace shell
