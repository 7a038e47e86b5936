/*
 * Checks both directions of command line handling: one line is split into words and read as start
 * switches, and an argument array is joined back into one line. Splitting and switches are tested
 * with tables of a line and its expected result. The joined line is also split again, which shows
 * what the round trip keeps. Help requests are looked for in the argument array itself.
 */
#include "shell/command_line.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

TEST(SplitCommandLine, QuotesAndSpaces) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"\"\"  \"\"", {}},
        {"a  b", {"a", "b"}},
        {"\"C:\\My Folder\\x\" -LOG2", {"C:\\My Folder\\x", "-LOG2"}},
        {"ab\"c d\"e f", {"abc de", "f"}},
        {"\"unclosed quote", {"unclosed quote"}},
    };
    // Quotes may open in the middle of a word and are removed: ab"c d"e is the one word "abc de".
    // Empty quotes give no word, and an unclosed quote runs to the end of the line.
    for (const Case& c : cases) EXPECT_EQ(split_command_line(c.line), c.words) << c.line;
}

TEST(ParseCommandLine, SwitchTable) {
    // Starts from the defaults and changes only the named fields, so a case also fails when a
    // switch sets something it should not.
    auto sw = [](auto fill) {
        StartSwitches s;
        fill(s);
        return s;
    };
    struct Case {
        const char* line;
        StartSwitches expected;
    };
    // One leading mark (-, / or \) is optional, a second is not accepted. Text after a known word
    // is tolerated, as in DEBUGX or LOG2x. Halves in the log level go to the even number: 2.5
    // gives 2 and 3.5 gives 4. A level that is missing or far too large leaves the default.
    const Case cases[] = {
        {"", {}},
        {"nothing here", {}},
        {"-debugfile", sw([](auto& s) { s.trace_file = true; })},
        {"-DEBUG -DEBUGFILE", sw([](auto& s) { s.debug_window = s.trace_file = true; })},
        {"-debugwindow", sw([](auto& s) { s.debug_window = true; })},
        {"DEBUGX", sw([](auto& s) { s.debug_window = true; })},
        {"/background", sw([](auto& s) { s.start_minimized = true; })},
        {"\\BACKGROUND", sw([](auto& s) { s.start_minimized = true; })},
        {"-LOG", {}},
        {"-logfile", {}},
        {"-LOG3", sw([](auto& s) { s.log_level = 3; })},
        {"LOG2x", sw([](auto& s) { s.log_level = 2; })},
        {"-log2.5", sw([](auto& s) { s.log_level = 2; })},
        {"-log3.5", sw([](auto& s) { s.log_level = 4; })},
        {"-LOG-1", sw([](auto& s) { s.log_level = -1; })},
        {"-LOG99999", {}},
        {"-prozessinfo", sw([](auto& s) { s.process_info = true; })},
        {"-StartServer -STARTSERVER", sw([](auto& s) { s.auto_start_server = true; })},
        {"-console", sw([](auto& s) { s.console = true; })},
        {"\"- LOG2\"", sw([](auto& s) { s.log_level = 2; })},
        {"--LOG2", {}},
        {"\"C:\\Program Files\\Vintor\" -LOG2", sw([](auto& s) { s.log_level = 2; })},
        {"-BACKGROUND -STARTSERVER",
         sw([](auto& s) { s.start_minimized = s.auto_start_server = true; })},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseCommandLine(c.line), c.expected) << c.line;
}

TEST(CommandLineFromArgs, QuotesWordsWithSpaces) {
    const char* argv[] = {"prog", "-LOG2", "my folder", "", "-DEBUG"};
    const std::string line = command_line_from_args(5, argv);
    EXPECT_EQ(line, "-LOG2 \"my folder\" \"\" -DEBUG");
    // The empty argument is written as "" but lost on splitting, so the four arguments come back
    // as three words.
    EXPECT_EQ(split_command_line(line), (std::vector<std::string>{"-LOG2", "my folder", "-DEBUG"}));
}

TEST(HelpRequest, OnlyExactWords) {
    const char* a[] = {"prog", "-STARTSERVER", "--help"};
    const char* b[] = {"prog", "-h"};
    // None of these counts: the long form needs two dashes and lower case, and the short form
    // allows nothing after it.
    const char* c[] = {"prog", "-help", "--HELP", "-hx"};
    EXPECT_TRUE(is_help_request(3, a));
    EXPECT_TRUE(is_help_request(2, b));
    EXPECT_FALSE(is_help_request(4, c));
    EXPECT_NE(usage_text("Vintor_RelayServer").find("Vintor_RelayServer"), std::string::npos);
}

}  // namespace
}  // namespace shell
