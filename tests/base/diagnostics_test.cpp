/*
 * Checks logging, class counts, procedure timing and the trace files by calling the diag functions
 * and reading back what they leave in memory and on disk. The diag state is shared by the whole
 * process, so the fixture resets it around each test and points it at a fresh temporary folder, a
 * hand-driven clock and a view that records its lines. The tests start with the diagnostics off
 * and switch on just what they examine, since the switches change one another's results.
 */
#include "base/diagnostics.h"
#include "base/restrict_warning.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace diag {
namespace {

// Time in milliseconds that the tests move by hand, so measured durations are exact and do not
// depend on the machine.
int64_t g_now = 0;
int64_t fake_clock() {
    return g_now;
}

class RecordingView : public DebugWindowView {
  public:
    // The text is copied into a string, because the view passed in need not outlive the call.
    void AddText(std::string_view text) override { lines.emplace_back(text); }
    std::vector<std::string> lines;
};

class DiagnosticsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string templ =
            (std::filesystem::temp_directory_path() / "vintor-diag-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the writable string. The slash
        // is added because file names are appended to folder_ directly.
        folder_ = std::string(::mkdtemp(templ.data())) + "/";
        SetProgramFolder(folder_);
        SetUnloading(false);
        SetStarted(true);
        ResetDiagnostics();
        SetClock(&fake_clock);
        SetDebugWindowView(&view_);
        g_now = 1000;
    }
    void TearDown() override {
        ResetDiagnostics();
        // view_ dies with the fixture, so the global pointer to it is dropped here.
        SetDebugWindowView(nullptr);
        SetClock(nullptr);
        SetStarted(false);
        std::filesystem::remove_all(folder_);
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(folder_ + name); }
    std::string read(const std::string& name) const {
        // Binary mode keeps "\r\n" as written. A missing file reads as an empty string, so absence
        // is tested with exists().
        std::ifstream in(folder_ + name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string folder_;
    RecordingView view_;
};

TEST_F(DiagnosticsTest, OffByDefaultAndAfterReset) {
    EXPECT_FALSE(g_hooks_active);
    WriteLog("nothing");
    ClassCreated("X");
    ProcedureStart("P");
    ProcedureEnd("P");
    WriteProcessInfo("info");
    EXPECT_TRUE(std::filesystem::is_empty(folder_));
    EXPECT_TRUE(ClassCounts().empty());
    EXPECT_TRUE(ProcedureRows().empty());
    EXPECT_TRUE(view_.lines.empty());
    EXPECT_EQ(TraceStack(), "|");
}

TEST_F(DiagnosticsTest, OnlyLevelsTwoAndThreeWriteTheLogFile) {
    struct Case {
        int16_t level;
        bool writes;
    };
    for (Case c : {Case{0, false}, Case{1, false}, Case{2, true}, Case{3, true}, Case{4, false},
                   Case{-2, false}}) {
        // Without this, a file left by level 2 or 3 would make the check for level 4 fail.
        std::filesystem::remove(folder_ + "log.txt");
        SetLogLevel(c.level);
        WriteLog("first line");
        WriteLog("");
        WriteLog("third \"quoted\"");
        if (c.writes) {
            EXPECT_EQ(read("log.txt"), "first line\r\n\r\nthird \"quoted\"\r\n") << c.level;
        } else {
            EXPECT_FALSE(exists("log.txt")) << c.level;
        }
    }
}

TEST_F(DiagnosticsTest, LogNeedsIsStartedAndDebugViewStopsAtUnloading) {
    SetLogLevel(2);
    SetDebugWindow(true);
    SetStarted(false);
    WriteLog("before start");
    EXPECT_FALSE(exists("log.txt"));
    SetStarted(true);
    WriteLog("running");
    // Unloading silences the debug view but not the log file, so the "Exit" line that the shutdown
    // writes after setting this flag still reaches the file.
    SetUnloading(true);
    WriteLog("Exit");
    EXPECT_EQ(read("log.txt"), "running\r\nExit\r\n");
    EXPECT_EQ(view_.lines, std::vector<std::string>{"running"});
}

// Control characters become \x and two hex digits, so an embedded CR LF cannot start a second log
// line; byte 0x80 passes through unchanged.
TEST_F(DiagnosticsTest, LogFileShowsControlCharactersEscapedOneLinePerCall) {
    SetLogLevel(2);
    WriteLog("created game \"\x1b]0;t\x07\x1b[2J\"");
    WriteLog("two\r\nlines");
    WriteLog("euro \x80 stays");
    EXPECT_EQ(read("log.txt"),
              "created game \"\\x1b]0;t\\x07\\x1b[2J\"\r\n"
              "two\\x0d\\x0alines\r\n"
              "euro \x80 stays\r\n");
}

TEST_F(DiagnosticsTest, ClassCountsInOrderOfFirstAppearance) {
    ClassCreated("ATimer");  // debug window off: not counted
    SetDebugWindow(true);
    ClassCreated("CSocket");
    ClassCreated("ATimer");
    ClassCreated("CSocket");
    ClassDestroyed("CSocket");
    // A name that was never counted gets no row and no negative count.
    ClassDestroyed("NeverCreated");
    ASSERT_EQ(ClassCounts().size(), 2u);
    EXPECT_EQ(ClassCounts()[0].name, "CSocket");
    EXPECT_EQ(ClassCounts()[0].count, 1);
    EXPECT_EQ(ClassCounts()[1].name, "ATimer");
    EXPECT_EQ(ClassCounts()[1].count, 1);
    {
        // The guard counts one instance for its scope: ATimer goes from 1 to 2 and back to 1 at
        // the closing brace.
        InstanceCount scoped("ATimer");
        EXPECT_EQ(ClassCounts()[1].count, 2);
    }
    EXPECT_EQ(ClassCounts()[1].count, 1);
    SetUnloading(true);
    ClassCreated("ATimer");
    EXPECT_EQ(ClassCounts()[1].count, 1);
}

TEST_F(DiagnosticsTest, RecursionKeepsOneStartTimePerActiveCall) {
    SetDebugWindow(true);
    ProcedureStart("Skript_Run");  // t=1000
    g_now = 1010;
    ProcedureStart("Skript_Run");
    // Held by reference, so the checks below see each later update of this row.
    const ProcedureRow& row = ProcedureRows().at(0);
    EXPECT_EQ(row.start_times, (std::vector<int64_t>{1000, 1010}));
    g_now = 1015;
    ProcedureEnd("Skript_Run");  // inner: 5 ms
    EXPECT_EQ(row.count, 1);
    EXPECT_EQ(row.longest_ms, 5);
    g_now = 1030;
    ProcedureEnd("Skript_Run");  // outer: 30 ms
    EXPECT_EQ(row.count, 2);
    // The outer call's time includes the inner one: 5 + 30 = 35, and 35 / 2 gives the average
    // 17.5.
    EXPECT_EQ(row.total_ms, 35);
    EXPECT_EQ(row.longest_ms, 30);
    EXPECT_EQ(row.average_text(), "17.5");
    EXPECT_TRUE(row.start_times.empty());
    // An end without a start in progress changes nothing.
    ProcedureEnd("Skript_Run");
    ProcedureEnd("Unknown");
    EXPECT_EQ(row.count, 2);
    EXPECT_EQ(ProcedureRows().size(), 1u);
}

TEST_F(DiagnosticsTest, AverageHasTwoDecimalsTiesToEven) {
    SetDebugWindow(true);
    struct Case {
        std::vector<int64_t> runs;
        const char* average;
    };
    const Case cases[] = {
        {{1, 0, 0, 0, 0, 0, 0, 0}, "0.12"},  // 0.125
        {{3, 0, 0, 0, 0, 0, 0, 0}, "0.38"},  // 0.375
        {{1, 0, 0}, "0.33"},
        {{2, 0, 0}, "0.67"},
        {{4, 2}, "3"},
    };
    // Gives each case its own procedure name, P0 to P4, so the runs of one case do not enter
    // another's average.
    int n = 0;
    for (const Case& c : cases) {
        VINTOR_BOGUS_RESTRICT_BEGIN
        const std::string name = "P" + std::to_string(n++);
        VINTOR_BOGUS_RESTRICT_END
        for (int64_t ms : c.runs) {
            ProcedureStart(name.c_str());
            g_now += ms;
            ProcedureEnd(name.c_str());
        }
        // GetIndexOfProzess counts from 1, the rows from 0.
        const size_t row = GetIndexOfProzess(name) - 1;
        EXPECT_EQ(ProcedureRows()[row].average_text(), c.average) << name;
    }
}

TEST_F(DiagnosticsTest, TraceStackAndInfoFilesFollowTheNesting) {
    SetTraceFile(true);
    SetProcessInfo(true);
    ProcedureStart("B");
    ProcedureStart("A");
    WriteProcessInfo("inside A");
    // The trace file holds just the current stack, rewritten at each start and end, not a history.
    EXPECT_EQ(read("debugfile.prozesse"), "|B|A|\r\n");
    EXPECT_EQ(TraceDepth(), 2u);
    EXPECT_EQ(read("debugfile.prozessinfo.1"), ">> B <<\r\nStart...\r\n");
    // The number in the file name is the stack depth: B is at 1, A at 2. Ending a procedure
    // deletes the info file of its depth.
    EXPECT_EQ(read("debugfile.prozessinfo.2"), ">> A <<\r\nStart...\r\ninside A\r\n");
    ProcedureEnd("A");
    EXPECT_EQ(read("debugfile.prozesse"), "|B|\r\n");
    EXPECT_FALSE(exists("debugfile.prozessinfo.2"));
    ProcedureEnd("B");
    EXPECT_EQ(read("debugfile.prozesse"), "|\r\n");
    EXPECT_FALSE(exists("debugfile.prozessinfo.1"));
    // An end with nothing on the stack leaves it alone.
    ProcedureEnd("B");
    EXPECT_EQ(TraceStack(), "|");
}

TEST_F(DiagnosticsTest, EndRemovesTheLastNameWhateverItIs) {
    SetTraceFile(true);
    ProcedureStart("Outer");
    ProcedureStart("Inner");
    ProcedureEnd("Outer");
    // The name passed to the end call is not matched against the stack: ending "Outer" takes off
    // "Inner", the last one.
    EXPECT_EQ(TraceStack(), "|Outer|");
}

TEST_F(DiagnosticsTest, ProcessInfoWithoutTraceFileUsesDepthZero) {
    SetProcessInfo(true);
    ProcedureStart("A");  // no trace stack kept without DEBUGFILE
    WriteProcessInfo("one");
    WriteProcessInfo("two");
    ProcedureEnd("A");
    // With no stack the depth stays 0, so the text goes to file 0, without the "Start..." heading,
    // and the end call leaves that file in place.
    EXPECT_EQ(read("debugfile.prozessinfo.0"), "one\r\ntwo\r\n");
    EXPECT_FALSE(exists("debugfile.prozesse"));
}

TEST_F(DiagnosticsTest, EmptyProcedureNameIsLogged) {
    SetDebugWindow(true);
    SetLogLevel(3);
    // A name of blanks counts as empty. It still gets a row, found again by the third call, and
    // each of the two blank lookups logs the error.
    EXPECT_EQ(GetIndexOfProzess("  "), 1u);
    EXPECT_EQ(GetIndexOfProzess("Named"), 2u);
    EXPECT_EQ(GetIndexOfProzess("  "), 1u);
    EXPECT_EQ(read("log.txt"),
              "ERROR in GetIndexOfProzess: TheName = \"\"\r\nERROR in GetIndexOfProzess: TheName = "
              "\"\"\r\n");
}

TEST_F(DiagnosticsTest, UnwritableFolderNeverStopsTheProgram) {
    SetProgramFolder(folder_ + "missing/");
    SetLogLevel(2);
    SetTraceFile(true);
    SetProcessInfo(true);
    WriteLog("lost");
    ProcedureStart("A");
    WriteProcessInfo("lost too");
    ProcedureEnd("A");
    // The stack is kept in memory, so it returns to "|" even though the folder for its file does
    // not exist.
    EXPECT_EQ(TraceStack(), "|");
}

}  // namespace
}  // namespace diag
