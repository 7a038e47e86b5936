// The script checker: what it reports about a script file without running any of it. A finding
// quotes the call it is about.
#include "script/checker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A test gets a folder of its own under the system's temp folder, named after the process id and
// the test, so that test processes running side by side don't touch each other's files.
class Checker : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vintor_checker_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left behind under the same name would carry its old files into this test, so it
        // goes before the new one is made.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes the file and checks it; each finding as "error: ..." or "warning: ...".
    std::vector<std::string> check(const std::string& contents) {
        const fs::path file = dir_ / "game.VintorSkript";
        std::ofstream(file, std::ios::binary) << contents;
        path_ = file.string();
        // The numbers are the parameter counts a game command accepts. SETVALUE with 2 and 2 takes
        // exactly two, which gives "1 given, it takes 2" for setvalue("a.b"). The scripts write
        // these names in lower case, so the lookup has to ignore case.
        const std::vector<script::HostCommandCount> host = {{"PRINT", 1, -1}, {"SETVALUE", 2, 2}};
        std::vector<std::string> out;
        for (const auto& f : script::check_script_file(path_, ".VintorSkript", host))
            out.push_back((f.error ? "error: " : "warning: ") + f.text);
        return out;
    }

    fs::path dir_;
    // Set by check() and empty until then, so an expectation that quotes the path must be built
    // after the call.
    std::string path_;
};

// Nothing calls newuser, and later is named only in the text pieces given to timer, yet neither
// may bring a "never called" warning.
TEST_F(Checker, ACleanScriptHasNoFindings) {
    EXPECT_EQ(check("#mainfile\n"
                    "main() { print(twice(2)); setvalue(\"a.b\", 1); goto(:end); :end; };\n"
                    "twice(n) { set(twice, mul(n, 2)); };\n"
                    "newuser(i, n) { timer(\"later('\", i, \"')\", 10); };\n"
                    "later(i) { exec(\"print(1)\"); };\n"),
              std::vector<std::string>{});
}

TEST_F(Checker, ReportsEveryKindOfMistakeWithItsPlace) {
    const std::vector<std::string> found = check(
        "#mainfile\n"
        "main() {\n"
        "  prnt(\"x\");\n"
        "  print(len(\"a\", \"b\"));\n"
        "  if(1, 2) { };\n"
        "  setvalue(\"a.b\");\n"
        "  helper(1, 2);\n"
        "  goto(:nowhere);\n"
        "  exec(\"print(\", \"missing(1))\");\n"
        "  timer(\"x\");\n"
        "};\n"
        "helper(a) { };\n"
        "unused() { };\n"
        "unused() { print(1) };\n"
        "broken() { print(\"a\"; };\n");
    const std::string f = path_;
    const std::vector<std::string> expected = {
        "error: error in code-syntax (" + f +
            " line 15, function BROKEN: \"}\" inside the \"(\" of line 15)",
        "warning: function UNUSED with 0 parameters is defined again: this definition replaces "
        "the one of line 13 (" +
            f + " line 14: unused())",
        "error: unknown command prnt: neither a script function, a built-in nor a game command (" +
            f + " line 3, function MAIN: prnt(\"x\"))",
        "error: invalid count of parameters on len: 2 given, it takes 1 (" + f +
            " line 4, function MAIN: len(\"a\", \"b\"))",
        "error: invalid count of parameters on if: 2 given, it takes 1 or 3 (" + f +
            " line 5, function MAIN: if(1, 2))",
        "error: invalid count of parameters on setvalue: 1 given, it takes 2 (" + f +
            " line 6, function MAIN: setvalue(\"a.b\"))",
        "error: function HELPER is called with 2 parameters but defined with 1 (" + f +
            " line 7, function MAIN: helper(1, 2))",
        "error: goto-point NOWHERE not found (" + f + " line 8, function MAIN: goto(:nowhere))",
        "error: unknown command missing: neither a script function, a built-in nor a game "
        "command (code of EXEC at " +
            f + " line 9, function MAIN, line 1: missing(1))",
        "error: invalid count of parameters on timer: 1 given, it takes 0 or 2 or more (" + f +
            " line 10, function MAIN: timer(\"x\"))",
        "warning: function HELPER with 1 parameters is never called (" + f + " line 12: helper(a))",
        "warning: function UNUSED with 0 parameters is never called (" + f + " line 14: unused())",
        "warning: function BROKEN with 0 parameters is never called (" + f + " line 15: broken())",
    };
    EXPECT_EQ(found, expected);
}

TEST_F(Checker, ReadingErrorsAreErrors) {
    // The include is written without an extension; the error shows the name with the extension
    // added and the folder of the including file in front.
    EXPECT_EQ(check("#mainfile\n#include gone\nmain() { };\n"),
              std::vector<std::string>{"error: skript-file \"" +
                                       (dir_ / "gone.VintorSkript").string() + "\" not found"});
    // Here "#mainfile" follows other words on its line, so it opens no section, and main below it
    // is not read.
    EXPECT_EQ(check("no section #mainfile\nmain() { };\n"),
              std::vector<std::string>{"error: skript-file \"" + path_ +
                                       "\" has no line \"#mainfile\" of its own: nothing of it is "
                                       "loaded"});
}

}  // namespace
