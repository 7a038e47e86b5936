#include "shell/console_front_end.h"

#include <unistd.h>

#include <cerrno>

namespace shell {

void write_console_line(int fd, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    for (char c : text) line.push_back(c == '\r' || c == '\n' ? ' ' : c);
    line.push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

ConsoleFrontEnd::~ConsoleFrontEnd() {
    if (debug_open_) diag::SetDebugWindowView(nullptr);
}

void ConsoleFrontEnd::open_debug_window() {
    debug_open_ = true;
    diag::SetDebugWindowView(this);
}

void ConsoleFrontEnd::close_debug_window() {
    if (!debug_open_) return;
    debug_open_ = false;
    diag::SetDebugWindowView(nullptr);
    std::string lists = format_lists();
    if (!lists.empty() && lists.back() == '\n') lists.pop_back();
    // One write per line keeps the output readable when it is interleaved with other output.
    size_t start = 0;
    while (start <= lists.size()) {
        size_t end = lists.find('\n', start);
        if (end == std::string::npos) end = lists.size();
        write_console_line(err_fd_, std::string_view(lists).substr(start, end - start));
        start = end + 1;
    }
}

void ConsoleFrontEnd::AddText(std::string_view text) {
    write_console_line(err_fd_, text);
}

void ConsoleFrontEnd::main_window_log(std::string_view text) {
    write_console_line(out_fd_, text);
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
