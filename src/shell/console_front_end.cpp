#include "shell/console_front_end.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <asio/read.hpp>
#include <cerrno>

#include "base/descriptor.h"
#include "base/escape.h"
#include "net/event_loop.h"
#include "shell/line_time.h"

namespace shell {
namespace {

// A typed line longer than this is dropped: no command is anywhere near it.
constexpr size_t kMaxTypedLine = 4096;

}  // namespace

void append_console_line(std::string& out, std::string_view text) {
    base::append_escaped_for_log(out, text);
    out.push_back('\n');
}

void write_console_line(int fd, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    append_console_line(line, text);
    base::write_all(fd, line);
}


ConsoleFrontEnd::ConsoleFrontEnd(int out_fd, int err_fd, int in_fd)
    : out_fd_(out_fd),
      err_fd_(err_fd),
      in_fd_(in_fd),
      commands_([this](std::string_view line) { print(line); }),
      output_(out_fd) {}

ConsoleFrontEnd::~ConsoleFrontEnd() {
    flush_output();
    if (debug_open_) diag::SetDebugWindowView(nullptr);
}

void ConsoleFrontEnd::print(std::string_view text) {
    output_.add([&](std::string& out) {
        if (line_times_) append_line_time_now(out);
        append_console_line(out, text);
    });
    if (loop_ == nullptr) {
        output_.flush();
        return;
    }
    // The lines of one turn leave together once its work is done (and, should the loop be held
    // up, through the output's watch thread).
    if (flush_posted_) return;
    flush_posted_ = true;
    asio::post(loop_->context(), [this, life = life_.token()] {
        if (!life.alive()) return;
        flush_posted_ = false;
        output_.flush();
    });
}

void ConsoleFrontEnd::flush_output() {
    output_.flush();
}

void ConsoleFrontEnd::open_debug_window() {
    debug_open_ = true;
    diag::SetDebugWindowView(this);
}

void ConsoleFrontEnd::close_debug_window() {
    if (!debug_open_) return;
    debug_open_ = false;
    diag::SetDebugWindowView(nullptr);
    flush_output();  // what went before stays before
    // Every line of the lists ends in "\n".
    const std::string lists = format_lists();
    // One write per line keeps the output readable when it is interleaved with other output.
    // The lines are written as they are: their tabs part the columns, and the names in them are
    // the program's own.
    size_t start = 0;
    while (start < lists.size()) {
        size_t end = lists.find('\n', start);
        if (end == std::string::npos) end = lists.size() - 1;
        base::write_all(err_fd_, std::string_view(lists).substr(start, end - start + 1));
        start = end + 1;
    }
}

void ConsoleFrontEnd::AddText(std::string_view text) {
    flush_output();
    if (!line_times_) {
        write_console_line(err_fd_, text);
        return;
    }
    std::string line;
    append_line_time_now(line);
    append_console_line(line, text);
    base::write_all(err_fd_, line);
}

void ConsoleFrontEnd::main_window_log(std::string_view text, const LogBoxChange&) {
    print(text);
}

void ConsoleFrontEnd::run(net::EventLoop& loop) {
    loop_ = &loop;
    start_reading(loop);
    loop.run();
    loop_ = nullptr;
    flush_output();
    // The loop has ended: nothing may wait on it any more.
    continued_.reset();
    terminal_.reset();
}

void ConsoleFrontEnd::start_reading(net::EventLoop& loop) {
    if (!::isatty(in_fd_)) return;
    char name[256];
    if (::ttyname_r(in_fd_, name, sizeof name) != 0) return;
    const int fd = ::open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    // In the background a read from the terminal fails instead of stopping the whole program.
    ::signal(SIGTTIN, SIG_IGN);
    terminal_ = std::make_unique<asio::posix::stream_descriptor>(loop.context(), fd);
    continued_ = std::make_unique<asio::signal_set>(loop.context(), SIGCONT);
    print("Type help for the commands.");
    wait_for_foreground();
    if (in_foreground()) read_more();
}

bool ConsoleFrontEnd::in_foreground() const {
    const pid_t group = ::tcgetpgrp(terminal_->native_handle());
    // A terminal that is not our controlling one never stops us.
    return group == -1 || group == ::getpgrp();
}

void ConsoleFrontEnd::wait_for_foreground() {
    // "fg" and "bg" both continue the program with SIGCONT; then it looks again.
    continued_->async_wait([this](const asio::error_code& ec, int) {
        if (ec || !terminal_) return;
        wait_for_foreground();
        if (in_foreground()) read_more();
    });
}

void ConsoleFrontEnd::read_more() {
    if (!terminal_) return;
    terminal_->cancel();  // at most one read is ever waiting
    terminal_->async_read_some(asio::buffer(buffer_), [this](const asio::error_code& ec, size_t n) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            // EIO: moved to the background; end of input: Ctrl-D or a
            // closed terminal. Either way, wait to be continued.
            return;
        }
        handle_input(n);
        read_more();
    });
}

void ConsoleFrontEnd::handle_input(size_t n) {
    pending_.append(buffer_, n);
    size_t start = 0;
    for (;;) {
        const size_t end = pending_.find('\n', start);
        if (end == std::string::npos) break;
        std::string line = pending_.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A command may end the program; the rest of the input then waits unread.
        commands_.handle_line(line);
        if (!terminal_) return;
    }
    pending_.erase(0, start);
    if (pending_.size() > kMaxTypedLine) pending_.clear();
}

std::string ConsoleFrontEnd::format_lists() {
    std::string out = "Klasse\tAnzahl\n";
    for (const diag::ClassRow& row : diag::ClassCounts())
        out += row.name + "\t" + std::to_string(row.count) + "\n";
    out += "Prozess\tDurchschnitt\tLängste\tAnzahl\tGesammt\n";
    for (const diag::ProcedureRow& row : diag::ProcedureRows())
        out += row.name + "\t" + row.average_text() + "\t" + std::to_string(row.longest_ms) + "\t" +
               std::to_string(row.count) + "\t" + std::to_string(row.total_ms) + "\n";
    return out;
}

}  // namespace shell
