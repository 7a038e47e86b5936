/*
 * Checks what a console front end writes, first through append_console_line alone, then through a
 * ConsoleFrontEnd whose output and error streams are pipes the test reads back.
 */
#include "shell/console_front_end.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/diagnostics.h"
#include "shell/log_text.h"

namespace shell {
namespace {

// Reads to end of file, so the write ends of the pipe must be closed first; otherwise the last
// read would wait forever.
std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    return out;
}

TEST(ConsoleLine, ControlCharactersAreEscapedAndOneTextIsOneLine) {
    struct Case {
        std::string text;
        std::string printed;
    };
    const Case cases[] = {
        {"1.2.3.4 has created game \"\x1b]0;t\x07\x1b[2J\" (Index=1)",
         "1.2.3.4 has created game \"\\x1b]0;t\\x07\\x1b[2J\" (Index=1)\n"},
        {"two\r\nlines", "two\\x0d\\x0alines\n"},
        // 0x80-0x9F are printable in Windows-1252.
        {std::string("\x9b") + "31m euro \x80", std::string("\x9b") + "31m euro \x80\n"},
        {"", "\n"},
    };
    for (const Case& c : cases) {
        std::string out = "before\n";
        append_console_line(out, c.text);
        EXPECT_EQ(out, "before\n" + c.printed) << c.text;
    }
}

// Both ways a log line reaches the console (main window to standard output, debug window to
// standard error) escape it; the lists printed at shutdown keep their column tabs.
TEST(ConsoleFrontEnd, LogLinesOnBothStreamsAreEscaped) {
    // Nothing reads until the console is gone, so the whole output has to fit into the pipes'
    // buffers.
    int out[2], err[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    diag::ResetDiagnostics();
    diag::SetStarted(true);
    diag::SetUnloading(false);
    {
        ConsoleFrontEnd console(out[1], err[1], -1);
        diag::SetDebugWindow(true);
        console.open_debug_window();
        diag::ClassCreated("ATimer");
        console.main_window_log("main \x1b[2J", LogBoxChange{});
        diag::WriteLog("debug \x1b]0;x\x07");
        console.close_debug_window();
    }
    // The diagnostics state is shared by the process, so it is put back for the tests that follow.
    diag::ResetDiagnostics();
    diag::SetStarted(false);
    ::close(out[1]);
    ::close(err[1]);
    EXPECT_EQ(read_all(out[0]), "main \\x1b[2J\n");
    const std::string errors = read_all(err[0]);
    // Compares up to the first "Prozess"; were the word absent, find would give npos and substr
    // the whole text.
    EXPECT_EQ(errors.substr(0, errors.find("Prozess")),
              "debug \\x1b]0;x\\x07\nKlasse\tAnzahl\nATimer\t1\n");
    ::close(out[0]);
    ::close(err[0]);
}

}  // namespace
}  // namespace shell
