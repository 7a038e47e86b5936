// Runs every script program under tests/script/programs. A file holds cases, each beginning
// with a line "#case <name>"; the case's function "main" is called. What the program must
// print and report is written inline: "// expect: <line>" for a printed line, "// error line
// <n>: <text>" for a reported error whose message names line n of the file, in the order they
// happen; "// failure line <n>: <text>" when the run must end with a run-time failure whose
// message contains the text and names line n.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "script/failure.h"
#include "script/machine.h"
#include "script_harness.h"

namespace {

struct ProgramCase {
    std::string name;
    std::string file;
    int32_t first_line = 1;
    std::string program;
    std::vector<std::string> expected;
    std::string failure;
};

// "error line N: TEXT" for a message "TEXT (... FILE line N, ...: statement)" that names the
// place in the file; the message as it is otherwise.
std::string with_line(const std::string& message, const std::string& file) {
    const std::string marker = file + " line ";
    size_t at = message.rfind(marker);
    size_t open = message.rfind(" (", at);
    if (at == std::string::npos || open == std::string::npos) return message;
    size_t digits = at + marker.size();
    size_t end = message.find_first_not_of("0123456789", digits);
    return "line " + message.substr(digits, end - digits) + ": " + message.substr(0, open);
}

void PrintTo(const ProgramCase& c, std::ostream* os) {
    *os << c.name;
}

std::string after(const std::string& line, const std::string& marker) {
    size_t p = line.find(marker);
    return p == std::string::npos ? std::string() : line.substr(p + marker.size());
}

std::vector<ProgramCase> load_cases() {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(__FILE__).parent_path() / "programs";
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".script") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<ProgramCase> cases;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string line;
        int32_t number = 0;
        while (std::getline(in, line)) {
            ++number;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("#case ", 0) == 0) {
                cases.push_back({file.stem().string() + "_" + line.substr(6),
                                 file.filename().string(), number + 1, {}, {}, {}});
                continue;
            }
            if (cases.empty()) continue;
            ProgramCase& c = cases.back();
            const size_t comment = line.find("//");
            if (comment != std::string::npos) {
                const std::string note = line.substr(comment);
                if (note.rfind("// expect: ", 0) == 0) c.expected.push_back(after(note, ": "));
                if (note.rfind("// error line ", 0) == 0)
                    c.expected.push_back("error " + note.substr(9));
                if (note.rfind("// failure line ", 0) == 0) c.failure = note.substr(11);
                line.erase(comment);
            }
            c.program += line;
            c.program += "\r\n";
        }
    }
    return cases;
}

class Programs : public testing::TestWithParam<ProgramCase> {};

enum class Way { Usual, DirectCalls, General };

void run_case(const ProgramCase& c, Way way) {
    script_test::TestHost host;
    if (way == Way::DirectCalls) host.offer_functions();
    struct FastPaths {
        explicit FastPaths(bool on) { script::detail::set_fast_paths(on); }
        ~FastPaths() { script::detail::set_fast_paths(true); }
    } fast_paths(way != Way::General);
    host.load(c.program, c.file, c.first_line);
    std::string failure;
    try {
        host.call("main");
    } catch (const script::RuntimeFailure& f) {
        failure = with_line(f.what(), c.file);
    }
    std::vector<std::string> events;
    for (const std::string& e : host.events)
        events.push_back(e.starts_with("error: ") ? "error " + with_line(e.substr(7), c.file) : e);
    EXPECT_EQ(events, c.expected);
    if (c.failure.empty()) {
        EXPECT_EQ(failure, "");
    } else {
        const size_t colon = c.failure.find(": ");
        ASSERT_NE(colon, std::string::npos) << c.failure;
        EXPECT_THAT(failure, testing::StartsWith(c.failure.substr(0, colon + 2)));
        EXPECT_THAT(failure, testing::HasSubstr(c.failure.substr(colon + 2)));
    }
}

TEST_P(Programs, PrintAndReportAsWritten) {
    run_case(GetParam(), Way::Usual);
}

// The evaluator calls script functions itself when the host lets it.
TEST_P(Programs, TheSameWhenTheEvaluatorCallsTheFunctions) {
    run_case(GetParam(), Way::DirectCalls);
}

// Without the fast paths (whole numbers without text, texts appended in place, blocks run in
// place, direct calls) every program does the same.
TEST_P(Programs, TheSameWithoutTheFastPaths) {
    run_case(GetParam(), Way::General);
}

INSTANTIATE_TEST_SUITE_P(Scripts, Programs, testing::ValuesIn(load_cases()),
                         [](const testing::TestParamInfo<ProgramCase>& info) {
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

}  // namespace
