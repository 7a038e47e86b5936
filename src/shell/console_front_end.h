// The console front-end: every main-window log line goes to standard output as one flushed line;
// with DEBUG the log lines go to standard error and both diagnostic lists are printed there when
// the debug window closes at shutdown.
#pragma once

#include "base/diagnostics.h"
#include "shell/front_end.h"

namespace shell {

class ConsoleFrontEnd : public FrontEnd, private diag::DebugWindowView {
  public:
    // Output goes to the two file descriptors (standard output and error unless tests say else).
    explicit ConsoleFrontEnd(int out_fd = 1, int err_fd = 2) : out_fd_(out_fd), err_fd_(err_fd) {}
    ~ConsoleFrontEnd() override;

    void open_debug_window() override;
    void close_debug_window() override;
    void open_task_icon(const TaskIconMenu&) override {}
    void close_task_icon() override {}
    void open_main_window(MainWindow&) override {}
    void show_main_window(bool) override {}
    void main_window_log(std::string_view text) override;
    void main_window_caption(std::string_view) override {}
    void close_main_window() override {}

    // The two lists as printed at shutdown.
    static std::string format_lists();

  private:
    void AddText(std::string_view text) override;

    int out_fd_;
    int err_fd_;
    bool debug_open_ = false;
};

// Writes text and "\n" to fd in full, with CR and LF inside the text shown as spaces so that one
// call is one line; failures (a closed pipe) are ignored.
void write_console_line(int fd, std::string_view text);

}  // namespace shell
