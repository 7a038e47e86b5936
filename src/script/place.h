// Where script code comes from, and the place (file, line, function, the statement's first
// characters) that the engine's messages name after their own text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace script {

class Skript_ACodePacket;
class Skript_ACommand;
struct SyntaxProblem;

// Held by a top packet: a function body, or code built at run time.
struct CodeOrigin {
    // Loaded code: the files that its commands' file indexes name, and the function whose
    // body it is (upper-cased).
    std::shared_ptr<const std::vector<std::string>> files;
    std::string function;
    // Code built at run time (EXEC, a timer's code): where it was built, e.g. "code of EXEC
    // at game.VintorSkript line 4, function MAIN"; its commands count lines within that code.
    std::string built_at;
};

// The statement the evaluator runs on this thread right now, or none. Set by the evaluator for
// every statement it starts and put back when a call it made returns, so that a message raised
// during a run names the statement it belongs to.
inline constinit thread_local const Skript_ACommand* t_running_statement = nullptr;

// Longest part of a statement a message quotes.
inline constexpr size_t kQuotedStatementChars = 40;

// "FILE line N, function NAME" for loaded code, "code of EXEC at ..., line N" for code built at
// run time, "line N" for code of no known origin.
std::string place_of(const Skript_ACommand& c);

// The command written back as program text, cut to at most `max_chars` characters ("..." marks
// a cut).
std::string statement_text(const Skript_ACommand& c, size_t max_chars = kQuotedStatementChars);

// The packet written back as program text in its compact form: no blanks, every statement
// followed by ";". Not every tree has one (a text holding both quote marks, names that read back
// as another kind): a tree read from it may differ.
std::string program_text(const Skript_ACodePacket& packet);

// `text` followed by " (" + the place of `c` + ": " + its first characters + ")"; `text` alone
// when there is no command.
std::string with_place(std::string_view text, const Skript_ACommand* c);
inline std::string with_place(std::string_view text) {
    return with_place(text, t_running_statement);
}

// The message of a syntax error: "error in code-syntax (" + place + ": " + what is wrong + ")".
// `origin` tells where the text came from (its files, or where it was built); none gives the
// line of the text alone.
std::string syntax_error_text(const SyntaxProblem& p, const CodeOrigin* origin);

// The messages of the syntax errors found while a script file was loaded: the first of each
// top-level statement (the later ones mostly follow from it), saying also what an unclosed part
// at the end leaves out.
std::vector<std::string> load_syntax_errors(const std::vector<SyntaxProblem>& problems,
                                            const CodeOrigin& files);

}  // namespace script
