// The command line: splitting it into words and reading the start switches from them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The switches a command line can set; everything false/0 when none is given.
struct StartSwitches {
    bool trace_file = false;         // DEBUGFILE
    bool debug_window = false;       // DEBUG
    int16_t log_level = 0;           // LOG<n>
    bool process_info = false;       // PROZESSINFO
    bool start_minimized = false;    // BACKGROUND
    bool auto_start_server = false;  // STARTSERVER
    bool console = false;            // CONSOLE: use the console front-end even with a display
    bool operator==(const StartSwitches&) const = default;
};

// Splits a command line into words: double quotes toggle quoting and are dropped, spaces outside
// quotes end a word, empty words are dropped.
std::vector<std::string> split_command_line(std::string_view command_line);

// Reads the switches from a command line (the text after the program path). Each word may start
// with one "\", "-" or "/"; the first switch word the upper-cased word begins with counts, in the
// order DEBUGFILE, DEBUG, LOG, PROZESSINFO, BACKGROUND, STARTSERVER, CONSOLE. Others are ignored.
StartSwitches ParseCommandLine(std::string_view command_line);

// Joins argv[1..] into one command line, quoting arguments that hold a space or are empty.
std::string command_line_from_args(int argc, const char* const* argv);

// True when any argument is exactly "--help" or "-h".
bool is_help_request(int argc, const char* const* argv);
// The text printed by --help.
std::string usage_text(std::string_view program_name);

}  // namespace shell
