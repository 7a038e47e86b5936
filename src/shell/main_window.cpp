/*
 * Turns menu clicks, window events and core events into calls on the server core and the
 * front-end. The menu caption doubles as the run state: a click is interpreted by comparing it,
 * and a start, a stop or a removal report moves it on. Load connects the core's events; close
 * detaches them and gives the core away, after which core_ is null and start and stop still log
 * and change the caption. The window methods touch the window only after attach_form has set
 * form_.
 */
#include "shell/main_window.h"

#include "base/diagnostics.h"
#include "base/number.h"
#include "shell/front_end.h"
#include "shell/log_text.h"

namespace shell {
namespace {

// mnu_ControlServer_Click compares the caption with these texts, so each set_caption call for a
// state must use the same constant.
constexpr const char* kStartServer = "start server";
constexpr const char* kStopServer = "stop server";
constexpr const char* kStartGame = "start game";
constexpr const char* kStopGame = "stop game";
constexpr const char* kCancelRemoving = "cancel removing game";

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

}  // namespace

MainWindow::MainWindow(Program& program, FrontEnd& front_end)
    : program_(program),
      front_end_(front_end),
      caption_(program.kind == ProgramKind::relay ? kStartServer : kStartGame) {}

// The handlers capture this, and the caption and log strings are destroyed before core_. Clearing
// the handlers keeps a core that reports while being destroyed from reaching them.
MainWindow::~MainWindow() {
    if (core_) {
        core_->OnLogMessage = nullptr;
        core_->OnGameRemoved = nullptr;
        core_->OnStartFailed = nullptr;
    }
}

const char* MainWindow::title() const {
    return program_.kind == ProgramKind::relay ? "RelayServer" : "GameServer";
}

void MainWindow::Load(std::unique_ptr<ServerCore> core) {
    core_ = std::move(core);
    if (!core_) return;
    core_->OnLogMessage = [this](const std::string& text) { myMainInterface_LogMessage(text); };
    core_->OnGameRemoved = [this] { myMainInterface_GameRemoved(); };
}

void MainWindow::attach_form(PlatformWindow* form) {
    form_ = form;
    if (!form_) return;
    position_saver_ = std::make_unique<PositionSaver>(program_.constants.ProgramFolder);
    position_saver_->SetForm(form_);
    position_saver_->SetFormName("MainForm");
    position_saver_->LoadPosition();
    // A minimised start would make minimized the state to return to, and RestoreWindowState would
    // then bring back a minimised window.
    if (form_->state() == WindowState::minimized) form_->set_state(WindowState::normal);
    PreviousWindowState = CurrentWindowState = form_->state();
}

void MainWindow::Form_Resize() {
    if (!form_) return;
    const WindowState state = form_->state();
    if (state != CurrentWindowState) {
        // Only a real change of state shifts the pair: normal to minimized leaves Previous at
        // normal, which RestoreWindowState applies later. Hiding also happens only on that change,
        // so a window made visible while still minimised is not hidden again.
        PreviousWindowState = CurrentWindowState;
        CurrentWindowState = state;
        if (state == WindowState::minimized) {
            if (form_->can_hide()) form_->set_visible(false);
            return;
        }
    }
    if (state == WindowState::minimized) return;
    if (!form_->visible()) form_->set_visible(true);
}

bool MainWindow::Form_QueryUnload() {
    if (IsUnloading()) return false;
    if (form_) form_->set_state(WindowState::minimized);
    return true;
}

void MainWindow::RestoreWindowState() {
    if (!form_) return;
    form_->set_visible(true);
    form_->set_state(PreviousWindowState);
}

void MainWindow::Zeigen() {
    if (!form_) return;
    // A window left minimised (where it cannot hide) counts as not shown, too.
    if (!form_->visible() || form_->state() == WindowState::minimized) RestoreWindowState();
    form_->bring_to_front();
}

void MainWindow::LogText(std::string_view text) {
    if (diag::g_hooks_active) {
        std::string line = "Log: ";
        line.append(text);
        diag::WriteLog(line);
    }
    LogBoxChange change;
    // A full box shifts all its text on every line; only worth it where a view shows the box.
    if (front_end_.shows_log_box()) change = AddText(log_box_, text);
    front_end_.main_window_log(text, change);
}

void MainWindow::set_caption(std::string caption) {
    caption_ = std::move(caption);
    front_end_.main_window_caption(caption_);
}

void MainWindow::Start_Server(std::string relay_server, std::string skript_name,
                              std::string game_name) {
    const SettingsStore& settings = program_.settings;
    ServerStart start;
    // start_command sets this member around its own call, so a start from the menu click passes
    // false.
    start.must_succeed = start_must_succeed_;
    if (program_.kind == ProgramKind::relay) {
        start.port = settings.ServerPort();
        LogText("start server on port " + base::write_int(start.port));
        if (core_) core_->Start_Server(start);
        set_caption(kStopServer);
        return;
    }
    // Each text falls back on its own: a call with only skript_name given takes the relay server
    // and game name from the settings.
    start.relay_server = relay_server.empty() ? settings.RelayServer() : std::move(relay_server);
    start.skript_name = skript_name.empty() ? settings.SkriptName() : std::move(skript_name);
    start.game_name = game_name.empty() ? settings.GameName() : std::move(game_name);
    LogText("start game " + quoted(start.game_name) + " with skript " + quoted(start.skript_name) +
            " on relayserver " + quoted(start.relay_server));
    if (core_) core_->Start_Server(start);
    set_caption(kStopGame);
}

void MainWindow::Stop_Server() {
    if (program_.kind == ProgramKind::relay) {
        LogText("stop server");
        if (core_) core_->Stop_Server();
        set_caption(kStartServer);
        return;
    }
    LogText("stop game");
    // The caption changes first: the core may report the removal from inside Stop_Server.
    set_caption(kCancelRemoving);
    if (core_) core_->Stop_Server();
}

void MainWindow::mnu_ControlServer_Click() {
    if (program_.kind == ProgramKind::relay) {
        if (caption_ == kStartServer) {
            Start_Server();
        } else {
            Stop_Server();
        }
        return;
    }
    if (caption_ == kStartGame) {
        Start_Server();
    } else if (caption_ == kStopGame) {
        Stop_Server();
    } else if (caption_ == kCancelRemoving) {
        // Cancelling leaves the caption alone; it returns to "start game" only through
        // myMainInterface_GameRemoved.
        if (core_) core_->Cancel_RemovingGame();
    }
}

void MainWindow::myMainInterface_GameRemoved() {
    set_caption(kStartGame);
}

std::unique_ptr<ServerCore> MainWindow::close() {
    if (form_) {
        // Restoring comes before saving so that the position is taken from the restored window,
        // not the minimised one.
        if (form_->state() == WindowState::minimized) RestoreWindowState();
        if (position_saver_) position_saver_->SavePosition();
    }
    if (!core_) return nullptr;
    // The handlers stay connected during Cancel, so messages the core sends from inside it still
    // reach the log.
    core_->Cancel();
    core_->OnLogMessage = nullptr;
    core_->OnGameRemoved = nullptr;
    core_->OnStartFailed = nullptr;
    return std::move(core_);
}

}  // namespace shell
