// The UI layer: what the window logic asks of a front-end (the console one, or the desktop one
// where a display is reachable). The logic (menu state machine, window rules, log rule, options
// rules, lists) lives in shell/ and base/diagnostics; a front-end only shows it and reports the
// user's commands back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/log_text.h"

namespace net {
class EventLoop;
}

namespace shell {

class MainWindow;
class OptionsForm;
struct StartSwitches;

// The notification icon's menu commands, set by the shell, invoked by the front-end.
struct TaskIconMenu {
    std::string tip;                 // the icon's tool tip: ProgramName
    std::function<void()> Zeigen;    // "Zeigen": show the main window
    std::function<void()> Optionen;  // "Optionen": the options dialog
    std::function<void()> Homepage;  // "Homepage"
    std::function<void()> Beenden;   // "Programm beenden": the orderly shutdown
    bool options_enabled = true;     // "Optionen" is disabled while the dialog is open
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
    // The menu's "Optionen" entry was enabled or disabled (menu.options_enabled).
    virtual void task_icon_changed() {}

    // The main window; `window` outlives it. A front-end with a real window hands it to
    // window.attach_form, which puts it where it was last time.
    virtual void open_main_window(MainWindow& window) = 0;
    // Shows it; `minimized` (BACKGROUND) minimises it at once, which hides it.
    virtual void show_main_window(bool minimized) = 0;
    // A line added to the main window's log: `text` as given, `change` what it did to
    // window.log_box().
    virtual void main_window_log(std::string_view text, const LogBoxChange& change) = 0;
    // False for a front-end that never shows window.log_box(): the window then keeps no box, so
    // a line costs the same however full the box would be.
    virtual bool shows_log_box() const { return true; }
    // The menu entry's caption changed.
    virtual void main_window_caption(std::string_view caption) = 0;
    // Shutdown: the main window closes (after the window logic saved its position).
    virtual void close_main_window() = 0;

    // The options dialog, not modal, above all other windows; `form` outlives it. Closing it in
    // any way goes through form.btnClose_Click, after which the owner calls close_options_dialog.
    virtual void open_options_dialog(OptionsForm& form) { (void)form; }
    // Removes the dialog; never calls back into the form.
    virtual void close_options_dialog() {}

    // Whether every line the front-end prints as text begins with the time (a console's lines;
    // windows ignore it). Off until set.
    virtual void set_line_times(bool on) { (void)on; }

    // Runs the program's event loop until the shutdown stops it.
    virtual void run(net::EventLoop& loop);
};

// True when a window system is reachable ($DISPLAY or $WAYLAND_DISPLAY set and not empty).
bool display_available();

// Creates the desktop front-end, or returns nullptr when it cannot run (it says why on standard
// error).
using DesktopFactory = std::function<std::unique_ptr<FrontEnd>(const StartSwitches&)>;

// The front-end to use: the desktop one when this build has one (`desktop` set), a display is
// available, the CONSOLE switch is not given and it starts; otherwise the console one.
std::unique_ptr<FrontEnd> make_front_end(const StartSwitches& switches,
                                         const DesktopFactory& desktop);

}  // namespace shell
