// The UI layer: what the window logic asks of a front-end (console now, desktop later). The
// logic (menu state machine, log rule, lists) lives in shell/ and base/diagnostics; a front-end
// only shows it and reports the user's commands back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace net {
class EventLoop;
}

namespace shell {

class MainWindow;

// The notification icon's menu commands, set by the shell, invoked by the front-end.
struct TaskIconMenu {
    std::string tip;                 // the icon's tool tip: ProgramName
    std::function<void()> Zeigen;    // "Zeigen": show the main window
    std::function<void()> Optionen;  // "Optionen": the options dialog
    std::function<void()> Homepage;  // "Homepage"
    std::function<void()> Beenden;   // "Programm beenden": the orderly shutdown
};

class FrontEnd {
  public:
    virtual ~FrontEnd() = default;

    // Debug window (DEBUG switch), opened before any other window. The front-end registers its
    // view with diag::SetDebugWindowView and unregisters it when closed.
    virtual void open_debug_window() = 0;
    virtual void close_debug_window() = 0;

    // The notification icon with its menu; `menu` outlives the icon.
    virtual void open_task_icon(const TaskIconMenu& menu) = 0;
    virtual void close_task_icon() = 0;

    // The main window; `window` outlives it.
    virtual void open_main_window(MainWindow& window) = 0;
    // Shows it; `minimized` (BACKGROUND) minimises it at once, which hides it.
    virtual void show_main_window(bool minimized) = 0;
    // A line added to the main window's log (already added to window.log_box()).
    virtual void main_window_log(std::string_view text) = 0;
    // The menu entry's caption changed.
    virtual void main_window_caption(std::string_view caption) = 0;
    // "Zeigen": make the main window visible again in its earlier state.
    virtual void restore_main_window() {}
    // Shutdown: the main window closes (a desktop front-end saves its position here).
    virtual void close_main_window() = 0;

    // Runs the program's event loop until the shutdown stops it.
    virtual void run(net::EventLoop& loop);
};

// True when a window system is reachable ($DISPLAY or $WAYLAND_DISPLAY set and not empty).
bool display_available();

// The front-end to use: the console one with the CONSOLE switch or without a display, otherwise
// the desktop one when this build has one (none yet: the console one).
std::unique_ptr<FrontEnd> make_front_end(bool console_switch);

}  // namespace shell
