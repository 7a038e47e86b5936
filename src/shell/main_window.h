// The main window's logic, free of any toolkit: its log (LogText with the 32000-character rule),
// the server core it owns, the one menu entry whose caption is the state of the server, and the
// rules by which minimising or closing hides the window and "Zeigen" brings it back.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "shell/platform_window.h"
#include "shell/position_saver.h"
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
    // Loading, once the front-end has a real window: puts it where MainForm.pos says (a
    // minimised one comes back normal) and takes its state as the previous and current one.
    // Without a window (console) the rules below do nothing.
    void attach_form(PlatformWindow* form);

    // The window's state or size changed: a newly minimised window hides; otherwise it is made
    // visible.
    void Form_Resize();
    // A close request (the close button). Returns true when refused: until the shutdown the
    // window minimises (and so hides) instead of closing.
    bool Form_QueryUnload();
    // Makes the window visible again in the state it had before it was minimised.
    void RestoreWindowState();
    // "Zeigen": brings a hidden window back, then to the foreground.
    void Zeigen();

    // "Log: " + text to WriteLog, then text into the log box (when the front-end shows it) and
    // on to the front-end.
    void LogText(std::string_view text);

    // Relay: listen on ServerPort. Game server: empty texts are replaced by the settings.
    void Start_Server(std::string relay_server = {}, std::string skript_name = {},
                      std::string game_name = {});
    void Stop_Server();

    // A click on the menu entry mnu_ControlServer.
    void mnu_ControlServer_Click();
    // The start command run by STARTSERVER (and the menu's start); `must_succeed` gives up a
    // start that cannot work (ServerStart::must_succeed).
    void start_command(bool must_succeed = false) {
        start_must_succeed_ = must_succeed;
        Start_Server();
        start_must_succeed_ = false;
    }

    // Shutdown: a minimised window is restored and its position saved, then the server core is
    // cancelled and handed back for release after the current handler.
    std::unique_ptr<ServerCore> close();

    const std::string& caption() const { return caption_; }
    // The log box; stays empty with a front-end that does not show it.
    const std::string& log_box() const { return log_box_; }
    // The window's caption: "RelayServer" or "GameServer".
    const char* title() const;
    ServerCore* core() const { return core_.get(); }
    PlatformWindow* form() const { return form_; }

    // The state before the last change, and the state now (kept by Form_Resize).
    WindowState PreviousWindowState = WindowState::normal;
    WindowState CurrentWindowState = WindowState::normal;

  private:
    void set_caption(std::string caption);
    void myMainInterface_LogMessage(const std::string& text) { LogText(text); }
    void myMainInterface_GameRemoved();

    Program& program_;
    FrontEnd& front_end_;
    std::unique_ptr<ServerCore> core_;
    PlatformWindow* form_ = nullptr;
    std::unique_ptr<PositionSaver> position_saver_;
    std::string caption_;
    std::string log_box_;
    bool start_must_succeed_ = false;
};

}  // namespace shell
