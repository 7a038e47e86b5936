/*
 * Turns commands and syntax errors into message text, and command trees back into program text. A
 * place is found by climbing from a command to its outermost packet, whose origin decides between
 * a file name and the description of where run-time code was built. The writer recurses between
 * commands and blocks in a readable or a compact style, and its length limit lets quoting stop
 * early on a big tree.
 */
#include "script/place.h"

#include "base/text.h"
#include "script/code_packet.h"
#include "script/command.h"
#include "script/parser.h"

namespace script {
namespace {

// Only the outermost packet's origin is read, so a command deep inside nested blocks gets the
// origin of the whole body. Null when the command has no parent packet.
const CodeOrigin* origin_of(const Skript_ACommand& c) {
    const Skript_ACodePacket* p = c.Get_ParentCodePacket();
    if (p == nullptr) return nullptr;
    while (p->Get_ParentCodePacket() != nullptr) p = p->Get_ParentCodePacket();
    return p->origin();
}

std::string line_place(const CodeOrigin* o, int32_t file, int32_t line, std::string_view function) {
    std::string place;
    // Code built at run time goes first: built_at already describes the whole place, so neither a
    // file nor a function is added.
    if (o != nullptr && !o->built_at.empty()) return o->built_at + ", line " + std::to_string(line);
    if (o != nullptr && o->files && file >= 0 && static_cast<size_t>(file) < o->files->size())
        place = (*o->files)[static_cast<size_t>(file)] + " line " + std::to_string(line);
    else
        place = "line " + std::to_string(line);
    if (!function.empty()) {
        place += ", function ";
        place += function;
    }
    return place;
}

// How a tree is written: for people (blanks after commas and around blocks, "; " between
// statements) or compact (no blanks, every statement followed by ";").
struct Style {
    bool compact;
    size_t limit;  // writing stops once the text is longer
};

void write(const Skript_ACommand& c, std::string& out, const Style& style);

void write_block(const Skript_ACodePacket& p, std::string& out, const Style& style) {
    // The length is tested before each statement and not within one, so the text can end longer
    // than the limit and the caller has to cut it.
    for (int32_t i = 1; i <= p.Get_CommandsCount() && out.size() <= style.limit; ++i) {
        if (i > 1 && !style.compact) out += "; ";
        write(p.Get_Command(i), out, style);
        if (style.compact) out += ';';
    }
}

void write(const Skript_ACommand& c, std::string& out, const Style& style) {
    const std::string& name = c.Get_Command();
    switch (c.Get_CommandType()) {
        case CommandType::CallCommand:
            out += name;
            out += '(';
            for (int32_t i = 1; i <= c.Get_ParameterCount() && out.size() <= style.limit; ++i) {
                if (i > 1) out += style.compact ? "," : ", ";
                write(c.Get_Parameter(i), out, style);
            }
            out += ')';
            // An empty block is not written, so a call with one reads like a call without.
            if (c.code_packet() != nullptr && c.code_packet()->Get_CommandsCount() > 0) {
                out += style.compact ? "{" : " { ";
                write_block(*c.code_packet(), out, style);
                out += style.compact ? "}" : " }";
            }
            return;
        case CommandType::DeclarationCommand:
            out += '\xA7';
            out += name;
            return;
        case CommandType::TextCommand: {
            const char quote = name.find('"') == std::string::npos ? '"' : '\'';
            out += quote;
            out += name;
            out += quote;
            return;
        }
        case CommandType::GotoPointCommand:
            out += ':';
            out += name;
            return;
        case CommandType::VariableCommand:
        case CommandType::NumberCommand:
            out += name;
            return;
    }
}

}  // namespace

std::string place_of(const Skript_ACommand& c) {
    const CodeOrigin* o = origin_of(c);
    return line_place(o, c.file(), c.line(), o != nullptr ? std::string_view(o->function) : "");
}

std::string statement_text(const Skript_ACommand& c, size_t max_chars) {
    std::string out;
    write(c, out, Style{false, max_chars});
    for (char& ch : out)
        if (ch == '\r' || ch == '\n' || ch == '\t') ch = ' ';
    // With a limit of 40, a text of 41 or more characters becomes its first 40 and "...", 43 in
    // all.
    if (out.size() > max_chars) {
        out.resize(max_chars);
        out += "...";
    }
    return out;
}

std::string with_place(std::string_view text, const Skript_ACommand* c) {
    std::string out(text);
    if (c == nullptr) return out;
    out += " (";
    out += place_of(*c);
    out += ": ";
    out += statement_text(*c);
    out += ')';
    return out;
}

std::string syntax_error_text(const SyntaxProblem& p, const CodeOrigin* origin) {
    // A statement's leading words name a function only at the top of a script file, so without a
    // file list the name stays empty.
    const std::string function =
        origin != nullptr && origin->files ? base::upper_trim(p.statement_name) : std::string();
    return "error in code-syntax (" + line_place(origin, p.file, p.line, function) + ": " + p.what +
           ")";
}

std::vector<std::string> load_syntax_errors(const std::vector<SyntaxProblem>& problems,
                                            const CodeOrigin& files) {
    std::vector<std::string> out;
    int32_t last_reported = -1;
    for (const SyntaxProblem& p : problems) {
        // Compares with the last reported statement only, so it relies on the problems of one
        // statement standing together: statements 0, 0, 2 give two messages.
        if (p.statement == last_reported) continue;
        last_reported = p.statement;
        std::string message = syntax_error_text(p, &files);
        if (p.drops_rest && p.top_level) {
            // Takes off the closing parenthesis that syntax_error_text ends with, so that the
            // addition lands inside it.
            message.pop_back();
            message += "; everything from line " + std::to_string(p.dropped_from) +
                       " to the end is left out)";
        }
        out.push_back(std::move(message));
    }
    return out;
}

std::string program_text(const Skript_ACodePacket& packet) {
    std::string out;
    write_block(packet, out, Style{true, std::string::npos});
    return out;
}

}  // namespace script
