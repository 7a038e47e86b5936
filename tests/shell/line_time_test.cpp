// The time in front of log lines, and the two settings that turn it on for the console and for
// log.txt.
#include "shell/line_time.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <time.h>

#include <regex>
#include <string>

#include "base/diagnostics.h"
#include "shell/console_front_end.h"
#include "shell/settings.h"
#include "shell/temp_folder.h"

namespace {

using namespace std::chrono;
using testing_support::TempFolder;

// Sets TZ for one test and puts the old value back.
class TimeZone {
  public:
    explicit TimeZone(const char* tz) {
        // Copied into a string because the setenv that follows may invalidate the pointer getenv
        // returned.
        if (const char* old = ::getenv("TZ")) old_ = old, had_ = true;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // Goes by had_ so that an unset TZ becomes unset again rather than empty; tzset makes the C
    // library take up the change.
    ~TimeZone() {
        if (had_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    std::string old_;
    bool had_ = false;
};

std::string stamp(system_clock::time_point t) {
    std::string out;
    shell::append_line_time(out, t);
    return out;
}

system_clock::time_point at_ms(int64_t ms) {
    return system_clock::time_point(milliseconds(ms));
}

// TZ counts hours west of Greenwich, so the signs turn round: "CET-1" prints +01:00 and moves
// 20:15:46 to 21:15:46, while 3:30 prints -03:30 and moves 20:15:45 to 16:45:45. For -1 ms the
// second is rounded down to -1, which leaves 999 ms; rounding towards zero would leave a negative
// part.
TEST(LineTime, LocalTimeToTheMillisecondWithItsOffset) {
    struct Case {
        const char* tz;
        int64_t ms;  // since 1970 UTC
        const char* expected;
    };
    // Each case its own second: a program's zone is settled at its start, and what is kept of
    // one second is not looked at again within it.
    const Case cases[] = {
        {"UTC0", 0, "1970-01-01T00:00:00.000+00:00 "},
        {"UTC0", 1798229746123, "2026-12-25T20:15:46.123+00:00 "},
        {"UTC0", 1798229746999, "2026-12-25T20:15:46.999+00:00 "},
        {"UTC0", 1798229747001, "2026-12-25T20:15:47.001+00:00 "},
        {"CET-1", 1798229746123, "2026-12-25T21:15:46.123+01:00 "},
        {"<-0330>3:30", 1798229745123, "2026-12-25T16:45:45.123-03:30 "},
        // Before 1970: the millisecond still counts forwards within its second.
        {"UTC0", -1, "1969-12-31T23:59:59.999+00:00 "},
    };
    // 46.123 and 46.999 share a second, so the milliseconds have to be written afresh even when
    // the rest is kept; 47.001 starts a new second.
    for (const Case& c : cases) {
        TimeZone tz(c.tz);
        // Twice: the second kept from the first call gives the same text.
        EXPECT_EQ(stamp(at_ms(c.ms)), c.expected) << c.tz << " " << c.ms;
        EXPECT_EQ(stamp(at_ms(c.ms)), c.expected) << c.tz << " " << c.ms;
    }
}

// 1000 ms gives 00:00:01.000, put behind the x with a blank at the end to part it from the log
// text.
TEST(LineTime, AppendsToWhatIsThere) {
    TimeZone tz("UTC0");
    std::string out = "x";
    shell::append_line_time(out, at_ms(1000));
    EXPECT_EQ(out, "x1970-01-01T00:00:01.000+00:00 ");
}

// The value is trimmed and then has to be 1: " 1 " turns a setting on, "yes" leaves it off. Each
// of the two files steers its own setting.
TEST(LineTimeSettings, OffByDefaultAndOnWithOne) {
    struct Case {
        shell::ProgramKind kind;
        const char* console;  // file content, nullptr: missing
        const char* log_file;
        bool console_on;
        bool log_file_on;
    };
    const Case cases[] = {
        {shell::ProgramKind::relay, nullptr, nullptr, false, false},
        {shell::ProgramKind::gameserver, nullptr, nullptr, false, false},
        {shell::ProgramKind::relay, "1\r\n", "0\r\n", true, false},
        {shell::ProgramKind::gameserver, "0\r\n", "1\r\n", false, true},
        {shell::ProgramKind::relay, "yes\r\n", " 1 \r\n", false, true},
    };
    for (const Case& c : cases) {
        TempFolder dir;
        // Files are written before LoadSettings, which reads them or creates the missing ones.
        if (c.console) dir.write("data.consoletimestamps", c.console);
        if (c.log_file) dir.write("data.logfiletimestamps", c.log_file);
        shell::SettingsStore s(dir.path());
        s.LoadSettings(c.kind);
        EXPECT_EQ(s.ConsoleTimestamps(), c.console_on);
        EXPECT_EQ(s.LogFileTimestamps(), c.log_file_on);
        // A missing file is created with its default, off.
        if (!c.console) {
            EXPECT_EQ(dir.read("data.consoletimestamps"), "0\r\n");
        }
        if (!c.log_file) {
            EXPECT_EQ(dir.read("data.logfiletimestamps"), "0\r\n");
        }
    }
}

// An empty address is the default and is stored as a bare line end. When read back, the first line
// counts and its outer blanks go.
TEST(ListenAddressSetting, EveryInterfaceByDefaultAndTrimmed) {
    TempFolder dir;
    shell::SettingsStore s(dir.path());
    s.LoadSettings(shell::ProgramKind::relay);
    EXPECT_EQ(s.ListenAddress(), "");
    EXPECT_EQ(dir.read("data.listenaddress"), "\r\n");
    dir.write("data.listenaddress", "  127.0.0.1 \r\nignored\r\n");
    // A fresh store loads the changed file, as at a new program start.
    shell::SettingsStore again(dir.path());
    again.LoadSettings(shell::ProgramKind::relay);
    EXPECT_EQ(again.ListenAddress(), "127.0.0.1");
    // The game server has no listener and no such file.
    TempFolder game;
    shell::SettingsStore g(game.path());
    g.LoadSettings(shell::ProgramKind::gameserver);
    EXPECT_FALSE(game.exists("data.listenaddress"));
}

// A pipe's reading end read as far as it holds.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // The pipes are opened with O_NONBLOCK, so an empty pipe gives -1 here although its write
        // end is still open; a blocking read would hang.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

TEST(ConsoleLineTimes, EveryPrintedLineBeginsWithTheTimeOnlyWhenAskedFor) {
    // Group 1 is the text behind the stamp, so both runs can be compared with the same expected
    // lines.
    const std::regex stamped(
        "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d (.*)");
    for (bool on : {false, true}) {
        int out[2], err[2];
        ASSERT_EQ(::pipe2(out, O_NONBLOCK), 0);
        ASSERT_EQ(::pipe2(err, O_NONBLOCK), 0);
        {
            shell::ConsoleFrontEnd console(out[1], err[1], -1);
            console.set_line_times(on);
            console.main_window_log("start server on port 10101", {});
            console.main_window_log("a\x1b[31m", {});
            console.open_debug_window();
            diag::SetStarted(true);
            diag::SetDebugWindow(true);
            diag::WriteLog("a debug line");
            diag::SetDebugWindow(false);
            console.close_debug_window();
            diag::ResetDiagnostics();
            diag::SetStarted(false);
        }
        const std::string o = drain(out[0]);
        const std::string e = drain(err[0]);
        std::vector<std::string> lines;
        for (const std::string& text : {o, e}) {
            size_t start = 0;
            for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
                lines.push_back(text.substr(start, end - start));
        }
        // Two main window lines, the debug line, then the lists (never stamped).
        ASSERT_GE(lines.size(), 3u) << o << e;
        const std::vector<std::string> expected = {"start server on port 10101", "a\\x1b[31m",
                                                   "a debug line"};
        for (size_t i = 0; i < expected.size(); ++i) {
            std::smatch m;
            if (on) {
                ASSERT_TRUE(std::regex_match(lines[i], m, stamped)) << lines[i];
                EXPECT_EQ(m[1].str(), expected[i]);
            } else {
                EXPECT_EQ(lines[i], expected[i]);
            }
        }
        EXPECT_EQ(lines[3], "Klasse\tAnzahl");
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    }
}

TEST(LogFileTimes, Log2LinesBeginWithTheTimeOnlyWithThePrefixSet) {
    TempFolder dir;
    diag::ResetDiagnostics();
    // Folder, started flag and level 2 are set before the first WriteLog, so that it goes to
    // log.txt in the temporary folder.
    diag::SetProgramFolder(dir.path());
    diag::SetStarted(true);
    diag::SetLogLevel(2);
    diag::WriteLog("plain");
    diag::SetLogFilePrefix(&shell::append_line_time_now);
    diag::WriteLog("stamped \x1b");
    diag::ResetDiagnostics();  // takes the prefix away again
    // The level is set again after the reset, the folder is not, and the third line still lands in
    // the same log.txt.
    diag::SetLogLevel(2);
    diag::WriteLog("plain again");
    diag::ResetDiagnostics();
    diag::SetStarted(false);
    const std::string log = dir.read("log.txt");
    const std::regex expected(
        "plain\r\n\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d stamped "
        "\\\\x1b\r\nplain again\r\n");
    // regex_match needs the whole file to fit, so a stamp on the first or last line, or an extra
    // line, fails the test.
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

}  // namespace
