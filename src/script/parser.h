// The script language's parser: the tokens of a program text become statements and their
// commands, each command knowing the file and line it starts on, and every syntax error is
// told with its place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "script/lexer.h"

namespace script {

class Skript_ACodePacket;
struct SourceLines;

// Deepest nesting of parentheses and braces a program text may use. Deeper parts are dropped as
// a syntax error: parsing and running nest once per level, and script text may be built at run
// time from outside data.
inline constexpr int32_t kMaxSyntaxNesting = 200;

// One syntax error ("error in code-syntax") found while parsing.
struct SyntaxProblem {
    // Where it was found: a line of the program text (from 1), and, when the text came from
    // files, that line's file (an index into SourceLines::files, -1 otherwise) and line there.
    int32_t text_line = 1;
    int32_t file = -1;
    int32_t line = 1;
    // What is wrong, for people: e.g. "\"(\" of line 3 is not closed".
    std::string what;
    // The top-level statement it belongs to (from 0), and the name that statement begins with
    // (at the top of a script file, the function it defines).
    int32_t statement = 0;
    std::string statement_name;
    // True for a problem of the text itself rather than of a nested block: the only kind the
    // language reports for code built at run time.
    bool top_level = false;
    // A problem at the end of the text: everything after the last complete statement, from
    // the line `dropped_from` on, is left out.
    bool drops_rest = false;
    int32_t dropped_from = 0;
};

// Splits `text` into statements and appends one command per statement to `packet`, building
// the same trees as the language's statement split and command parser (white space dropped,
// parameters and blocks nested, the forms of every kind of command). Every command is given the
// line it starts on: a line of `where`'s files when given, otherwise of the text. Problems are
// appended to `problems` when given.
void parse_program(Skript_ACodePacket& packet, std::string_view text, const SourceLines* where,
                   std::vector<SyntaxProblem>* problems);

}  // namespace script
