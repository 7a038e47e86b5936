// Runs every script program under tests/script/programs. A file holds cases, each beginning
// with a line "#case <name>"; the case's function "main" is called. What the program must
// print and report is written inline: "// expect: <line>" for a printed line, "// error:
// <text>" for a reported error, in the order they happen; "// failure: <text>" when the run must
// end with a run-time failure whose message contains the text.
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
    std::string program;
    std::vector<std::string> expected;
    std::string failure;
};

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
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("#case ", 0) == 0) {
                cases.push_back({file.stem().string() + "_" + line.substr(6), {}, {}, {}});
                continue;
            }
            if (cases.empty()) continue;
            ProgramCase& c = cases.back();
            const size_t comment = line.find("//");
            if (comment != std::string::npos) {
                const std::string note = line.substr(comment);
                if (note.rfind("// expect: ", 0) == 0) c.expected.push_back(after(note, ": "));
                if (note.rfind("// error: ", 0) == 0)
                    c.expected.push_back("error: " + after(note, ": "));
                if (note.rfind("// failure: ", 0) == 0) c.failure = after(note, ": ");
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
    host.load(c.program);
    std::string failure;
    try {
        host.call("main");
    } catch (const script::RuntimeFailure& f) {
        failure = f.what();
    }
    EXPECT_EQ(host.events, c.expected);
    if (c.failure.empty()) {
        EXPECT_EQ(failure, "");
    } else {
        EXPECT_THAT(failure, testing::HasSubstr(c.failure));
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
