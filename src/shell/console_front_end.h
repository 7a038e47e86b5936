// The console front-end: every main-window log line goes to standard output as one line, the lines
// of one turn of the event loop written together once its work is done (a busy relay logs a line
// per request, and a write per line would cost it as much as the answers), and never later than
// base::LogOutput allows (also while the loop is held up by a long script invocation);
// with DEBUG the log lines go to standard error and both diagnostic lists are printed there when
// the debug window closes at shutdown. When standard input is a terminal, typed commands reach
// the menu entry, the options and "Programm beenden" (see ConsoleCommands). With line times on,
// every such line begins with the time it was logged (shell/line_time.h).
#pragma once

// Standard headers first: asio settles its allocation functions on what they define.
#include <memory>
#include <string>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>

#include "base/diagnostics.h"
#include "base/lifetime.h"
#include "base/log_output.h"
#include "shell/console_commands.h"
#include "shell/front_end.h"

namespace shell {

class ConsoleFrontEnd : public FrontEnd, private diag::DebugWindowView {
  public:
    // Output goes to the two file descriptors (standard output and error unless tests say else);
    // commands are read from in_fd when it is a terminal.
    explicit ConsoleFrontEnd(int out_fd = 1, int err_fd = 2, int in_fd = 0);
    ~ConsoleFrontEnd() override;

    void open_debug_window() override;
    void close_debug_window() override;
    void open_task_icon(const TaskIconMenu& menu) override { commands_.set_menu(&menu); }
    void close_task_icon() override { commands_.set_menu(nullptr); }
    void open_main_window(MainWindow& window) override { commands_.set_main_window(&window); }
    void show_main_window(bool) override {}
    void main_window_log(std::string_view text, const LogBoxChange&) override;
    // Log lines are printed as they come; no view shows the box.
    bool shows_log_box() const override { return false; }
    void main_window_caption(std::string_view) override {}
    void close_main_window() override { commands_.set_main_window(nullptr); }
    void open_options_dialog(OptionsForm& form) override { commands_.set_options(&form); }
    void close_options_dialog() override { commands_.set_options(nullptr); }
    void set_line_times(bool on) override { line_times_ = on; }
    void run(net::EventLoop& loop) override;

    // The two lists as printed at shutdown.
    static std::string format_lists();

  private:
    void AddText(std::string_view text) override;
    void start_reading(net::EventLoop& loop);
    void read_more();
    void wait_for_foreground();
    bool in_foreground() const;
    void handle_input(size_t n);
    // Standard output: a line joins those waiting for the end of the loop's turn.
    void print(std::string_view text);
    void flush_output();

    int out_fd_;
    int err_fd_;
    int in_fd_;
    bool debug_open_ = false;
    bool line_times_ = false;  // each line begins with the time it was printed
    ConsoleCommands commands_;

    net::EventLoop* loop_ = nullptr;  // while run() runs
    base::LogOutput output_;          // lines for standard output not yet written
    bool flush_posted_ = false;
    base::Lifetime life_;

    // The terminal, opened anew so that its non-blocking mode stays ours.
    std::unique_ptr<asio::posix::stream_descriptor> terminal_;
    std::unique_ptr<asio::signal_set> continued_;  // SIGCONT: maybe back in the foreground
    std::string pending_;                          // a typed line not yet complete
    char buffer_[1024];
};

// Writes text and "\n" to fd in full, with the control characters inside the text escaped
// (base/escape.h) so that one call is one line and no terminal sequence reaches the terminal;
// failures (a closed pipe) are ignored.
void write_console_line(int fd, std::string_view text);
// Appends text as write_console_line writes it.
void append_console_line(std::string& out, std::string_view text);

}  // namespace shell
