// Start-up and shutdown of both programs: Main settles the program folder, runs the start-up
// sequence (diagnostics reset, constants, settings, command line, start counter, windows, the
// start command with STARTSERVER), runs the event loop, and SIGINT/SIGTERM/SIGHUP run
// UnloadProgram.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/steady_timer.hpp>

#include "net/event_loop.h"
#include "shell/command_line.h"
#include "shell/front_end.h"
#include "shell/main_window.h"
#include "shell/open_address.h"
#include "shell/options_form.h"
#include "shell/server_core.h"
#include "shell/settings.h"

namespace shell {

// Chooses and creates the front-end once the command line is known.
using FrontEndFactory = std::function<std::unique_ptr<FrontEnd>(const StartSwitches&)>;

// Where the program keeps its files: $VINTOR_HOME when set and not empty, otherwise the folder
// of the program file; always ending in "/".
struct ProgramFolderChoice {
    std::string folder;
    bool from_env = false;
};
ProgramFolderChoice choose_program_folder(const char* vintor_home, const std::string& program_path);
// Creates the folder when missing and checks that a file can be created in it; the error text
// for standard error when not.
std::optional<std::string> prepare_program_folder(const std::string& folder);
// The path of the running program file.
std::string program_file_path(const char* argv0);

// Advances the start counter file. On the first start (file missing or holding "0") runs
// on_first_start, writes "1" and returns true; otherwise writes the number it held plus 1.
bool advance_start_counter(const std::string& path, const std::function<void()>& on_first_start);

class Application {
  public:
    Application(ProgramKind kind, ServerCoreFactory core_factory,
                FrontEndFactory front_end_factory);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The start-up sequence with the folder settled; returns to let the caller run the loop.
    void start(const ProgramFolderChoice& folder, const std::string& program_path,
               std::string_view command_line);
    // The orderly shutdown: every window closes in the order it was opened, then the loop ends.
    void UnloadProgram();
    // SIGINT or SIGTERM. While a game runs (the menu offers "stop game") the first one runs
    // "stop game", and the program ends once the game is removed from the relay or after
    // kSignalStopWaitMs; a second signal, or one with no game running, ends it at once.
    void shutdown_signal();
    static constexpr int kSignalStopWaitMs = 10000;
    // Runs the event loop until UnloadProgram has ended it.
    void run();
    // What the program ends with: 0, or 1 when a console program could not do what STARTSERVER
    // asked (it said why on standard error).
    int exit_status() const { return exit_status_; }

    // The notification menu's "Optionen": opens the options dialog unless it is open already.
    void Optionen();
    // The notification menu's "Homepage".
    void Homepage();

    net::EventLoop& loop() { return loop_; }
    Program& program() { return program_; }
    MainWindow* main_window() { return main_window_.get(); }
    FrontEnd* front_end() { return front_end_.get(); }
    OptionsForm* options_form() { return options_form_.get(); }
    const TaskIconMenu& task_icon_menu() const { return task_icon_menu_; }
    AddressOpener& address_opener() { return address_opener_; }
    const StartSwitches& switches() const { return switches_; }

  private:
    void apply_switches();
    void LoadStandard();
    void ShowMainForm();
    void close_options();
    // Adds a window's close handler to the shutdown list; the id takes it off again.
    size_t add_open_window(std::function<void()> close);
    void remove_open_window(size_t id);

    net::EventLoop loop_;  // first member: outlives everything that may have work on it
    ProgramKind kind_;
    ServerCoreFactory core_factory_;
    FrontEndFactory front_end_factory_;
    Program program_;
    StartSwitches switches_;
    std::unique_ptr<FrontEnd> front_end_;
    TaskIconMenu task_icon_menu_;
    std::unique_ptr<MainWindow> main_window_;
    std::unique_ptr<OptionsForm> options_form_;
    size_t options_window_ = 0;
    AddressOpener address_opener_{loop_};
    // Close handlers with their ids, in opening order.
    std::vector<std::pair<size_t, std::function<void()>>> open_windows_;
    size_t next_window_id_ = 1;
    // A console program's STARTSERVER start that failed: say so and end with status 1.
    void start_failed(const std::string& why);
    bool start_must_succeed_ = false;
    int exit_status_ = 0;
    bool stopping_for_signal_ = false;
    std::unique_ptr<asio::steady_timer> signal_stop_timer_;
};

// The program's entry: --help/-h prints the usage and returns 0; a program folder that cannot be
// written returns 1 with a message on standard error; otherwise runs until the shutdown and
// returns 0. `desktop` creates the desktop front-end when the build has one.
int Main(ProgramKind kind, int argc, char** argv, ServerCoreFactory core_factory,
         DesktopFactory desktop = nullptr);

}  // namespace shell
