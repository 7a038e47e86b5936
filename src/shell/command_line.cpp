/*
 * Turns the program's arguments into StartSwitches by way of a single string:
 * command_line_from_args joins them, and ParseCommandLine splits that string again with
 * split_command_line and matches each word by its beginning. The help request stands apart,
 * because it is looked for in the arguments themselves and has no field in StartSwitches.
 */
#include "shell/command_line.h"

#include <limits>

#include "base/number.h"
#include "base/text.h"

namespace shell {

// Quotes do not end a word, they only change what a space means: -LOG2 "a b"c gives the two words
// -LOG2 and a bc. An unclosed quote runs to the end of the line. Tabs inside the line do not
// separate words.
std::vector<std::string> split_command_line(std::string_view command_line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    for (char c : base::trim_view(command_line)) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has no specified content, so it must be cleared before the next
            // word is collected.
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    // The last word has no space after it to end it.
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

StartSwitches ParseCommandLine(std::string_view command_line) {
    StartSwitches s;
    for (const std::string& raw : split_command_line(command_line)) {
        std::string_view word = raw;
        // Reading word[0] relies on split_command_line dropping empty words. Only one prefix
        // character is removed, and a lone "-" leaves an empty word that matches no switch.
        if (word[0] == '\\' || word[0] == '-' || word[0] == '/')
            word = base::trim_view(word.substr(1));
        const std::string upper = base::to_upper(word);
        auto starts = [&](std::string_view sw) { return upper.starts_with(sw); };
        // Must be tested before DEBUG, which is a beginning of it; otherwise DEBUGFILE would open
        // the debug window instead. No other switch word begins with another one, so the order of
        // the rest is free.
        if (starts("DEBUGFILE")) {
            s.trace_file = true;
        } else if (starts("DEBUG")) {
            s.debug_window = true;
        } else if (starts("LOG")) {
            // The level is a 16-bit number; anything outside that range means no log file.
            long long level = base::read_whole_number(upper.substr(3));
            // LOG2 leaves "2" and gives level 2; LOG40000 exceeds 32767 and gives 0 rather than a
            // wrapped negative number. With several LOG words the last one wins.
            s.log_level = (level < std::numeric_limits<int16_t>::min() ||
                           level > std::numeric_limits<int16_t>::max())
                              ? 0
                              : static_cast<int16_t>(level);
        } else if (starts("PROZESSINFO")) {
            s.process_info = true;
        } else if (starts("BACKGROUND")) {
            s.start_minimized = true;
        } else if (starts("STARTSERVER")) {
            s.auto_start_server = true;
        } else if (starts("CONSOLE")) {
            s.console = true;
        }
    }
    return s;
}

// Starts at 1 to leave out the program path: prog, -LOG2, "a b" become -LOG2 "a b".
std::string command_line_from_args(int argc, const char* const* argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!line.empty()) line.push_back(' ');
        const bool quote = arg.empty() || arg.find(' ') != std::string_view::npos;
        if (quote) line.push_back('"');
        line.append(arg);
        if (quote) line.push_back('"');
    }
    return line;
}

// Compares exactly, letter case included. ParseCommandLine would ignore these words (--help loses
// one dash and becomes -HELP), so help has to be asked for separately.
bool is_help_request(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") return true;
    }
    return false;
}

// The switch names are written out here independently of the tests in ParseCommandLine, so a new
// switch has to be added in both places.
std::string usage_text(std::string_view program_name) {
    std::string t;
    t += "Usage: ";
    t += program_name;
    t += " [switches]\n"
         "\n"
         "Switches (case does not matter; each may start with -, / or \\):\n"
         "  -STARTSERVER   start the server right after start-up\n"
         "  -BACKGROUND    start with the main window minimised\n"
         "  -CONSOLE       use the console front-end (log lines on standard output) even\n"
         "                 where a display is reachable\n"
         "  -LOG2, -LOG3   append every log line to log.txt in the program folder\n"
         "  -DEBUG         open the debug window with log lines, object counts and procedure\n"
         "                 timings (console: log lines on standard error, lists at shutdown)\n"
         "  -DEBUGFILE     keep debugfile.prozesse (the procedures running now)\n"
         "  -PROZESSINFO   keep debugfile.prozessinfo.<depth> files\n"
         "  -h, --help     print this text and exit\n"
         "\n"
         "The program folder is $VINTOR_HOME when set, otherwise the folder of the program file;\n"
         "it holds the settings files and must be writable. SIGINT or SIGTERM shuts down.\n"
         "In the console, with a terminal on standard input, typed commands start and stop the\n"
         "server, show and change the options and quit (type help).\n";
    return t;
}

}  // namespace shell
