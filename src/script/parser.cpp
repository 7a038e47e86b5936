#include "script/parser.h"

#include <memory>
#include <span>

#include "script/code_packet.h"
#include "script/command.h"
#include "script/loader.h"
#include "script/machine.h"

namespace script {
namespace {

// A statement, a parameter or a block: tokens of the text by their positions. A parameter's
// tokens need not be side by side (characters written after its list's ")" join the last
// parameter), so the parts are lists rather than ranges.
using Seq = std::vector<uint32_t>;
// A part to read: a Seq or a run of one.
using Part = std::span<const uint32_t>;

bool is_number_text(std::string_view name) {
    for (char c : name)
        if (!((c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
    return true;
}

// Length of the declaration mark at the start of a name: the section sign, also in the two-byte
// form a script saved as UTF-8 writes; 0 when the name does not begin with it.
size_t declaration_mark(std::string_view name) {
    if (!name.empty() && name[0] == '\xA7') return 1;
    if (name.size() >= 2 && name[0] == '\xC2' && name[1] == '\xA7') return 2;
    return 0;
}

std::string quoted(char c) {
    return std::string("\"") + c + "\"";
}

class Parser {
  public:
    Parser(std::string_view text, const SourceLines* where, std::vector<SyntaxProblem>* problems)
        : text_(text), tokens_(tokenize(text)), where_(where), problems_(problems) {}

    void run(Skript_ACodePacket& packet) {
        Seq all(tokens_.size());
        for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
        split(packet, all, 0);
    }

  private:
    // The place of a line of the text: the file index and the line there.
    void place(int32_t text_line, int32_t& file, int32_t& line) const {
        if (where_ != nullptr && text_line >= 1 &&
            static_cast<size_t>(text_line) <= where_->lines.size()) {
            file = where_->lines[static_cast<size_t>(text_line) - 1].file;
            line = where_->lines[static_cast<size_t>(text_line) - 1].line;
        } else {
            file = -1;
            line = text_line;
        }
    }
    int32_t file_line(int32_t text_line) const {
        int32_t file, line;
        place(text_line, file, line);
        return line;
    }

    void problem(int32_t text_line, std::string what, int32_t depth, bool drops_rest = false,
                 int32_t dropped_from = 0) {
        if (problems_ == nullptr) return;
        SyntaxProblem p;
        p.text_line = text_line;
        place(text_line, p.file, p.line);
        p.what = std::move(what);
        p.statement = statement_;
        p.statement_name = statement_name_;
        p.top_level = depth == 0;
        p.drops_rest = drops_rest;
        p.dropped_from = dropped_from;
        problems_->push_back(std::move(p));
    }

    const Token& tok(uint32_t i) const { return tokens_[i]; }

    // The name a top-level statement begins with: its words before anything else.
    std::string leading_name(Part seq, size_t from) const {
        std::string name;
        for (size_t i = from; i < seq.size() && tok(seq[i]).kind == TokenKind::Word; ++i)
            name += tok(seq[i]).text;
        return name;
    }

    // The statement split: ";" separates only outside quotes, parentheses and braces.
    void split(Skript_ACodePacket& packet, Part seq, int32_t depth) {
        const bool top = depth == 0;
        auto add = [&](size_t from, size_t to, int32_t fallback_line) {
            const Part statement = seq.subspan(from, to - from);
            std::unique_ptr<Skript_ACommand> command =
                parse_command(statement, depth, fallback_line);
            if (top && too_deep_) {
                too_deep_ = false;
                problem(statement.empty() ? fallback_line : tok(statement[0]).line,
                        "nesting deeper than " + std::to_string(kMaxSyntaxNesting) +
                            " parentheses and braces",
                        depth);
                return;
            }
            packet.Add_Command(std::move(command));
        };
        auto begin_statement = [&](size_t from) {
            if (!top) return;
            statement_name_ = leading_name(seq, from);
        };
        int32_t paren = 0, brace = 0;
        // Lines of the "(" and "{" still open, innermost last.
        std::vector<int32_t> open_parens, open_braces;
        int32_t stray_close_line = 0;
        char stray_close = 0;
        size_t start = 0;
        // Where the text after the last separator begins; at the top, white space there still
        // makes an (empty) statement.
        size_t rest_offset = 0;
        int32_t start_line = seq.empty() ? 1 : tok(seq[0]).line;
        begin_statement(0);
        for (size_t i = 0; i < seq.size(); ++i) {
            const Token& t = tok(seq[i]);
            switch (t.kind) {
                case TokenKind::Open:
                    ++paren;
                    open_parens.push_back(t.line);
                    break;
                case TokenKind::Close:
                    --paren;
                    if (!open_parens.empty()) {
                        open_parens.pop_back();
                    } else if (stray_close == 0) {
                        stray_close = ')';
                        stray_close_line = t.line;
                    }
                    break;
                case TokenKind::BlockOpen:
                case TokenKind::BlockClose:
                    if (t.kind == TokenKind::BlockOpen) {
                        ++brace;
                        open_braces.push_back(t.line);
                    } else {
                        --brace;
                        if (!open_braces.empty()) {
                            open_braces.pop_back();
                        } else if (stray_close == 0) {
                            stray_close = '}';
                            stray_close_line = t.line;
                        }
                    }
                    if (paren != 0) {
                        std::string what = quoted(t.text[0]);
                        if (!open_parens.empty())
                            what += " inside the \"(\" of line " +
                                    std::to_string(file_line(open_parens.back()));
                        else
                            what += " after a \")\" that closes nothing";
                        problem(t.line, what, depth);
                        paren = 0;
                        open_parens.clear();
                        if (stray_close == ')') stray_close = 0;
                    }
                    break;
                case TokenKind::Semicolon:
                    if (paren == 0 && brace == 0) {
                        add(start, i, start_line);
                        start = i + 1;
                        rest_offset = t.offset + 1;
                        start_line = t.line;
                        begin_statement(start);
                        if (top) ++statement_;
                    }
                    break;
                default:
                    break;
            }
        }
        if (paren != 0 || brace != 0) {
            // The text after the last separated statement is dropped.
            int32_t line = start < seq.size() ? tok(seq[start]).line : start_line;
            std::string what;
            if (paren > 0 && !open_parens.empty()) {
                line = open_parens.back();
                what = "\"(\" of line " + std::to_string(file_line(line)) + " is not closed";
            } else if (brace > 0 && !open_braces.empty()) {
                line = open_braces.back();
                what = "\"{\" of line " + std::to_string(file_line(line)) + " is not closed";
            } else if (stray_close != 0) {
                line = stray_close_line;
                what = quoted(stray_close) + " on line " + std::to_string(file_line(line)) +
                       " closes nothing";
            } else {
                what = "parentheses and braces do not match";
            }
            const int32_t from = start < seq.size() ? tok(seq[start]).line : start_line;
            problem(line, what, depth, true, file_line(from));
        } else if (top ? rest_offset < text_.size() : start < seq.size()) {
            add(start, seq.size(), start_line);
        }
    }

    // One statement or one parameter.
    std::unique_ptr<Skript_ACommand> parse_command(Part seq, int32_t depth, int32_t fallback_line) {
        detail::check_stack_room();  // code built at run time is parsed deep inside a run
        auto command = std::make_unique<Skript_ACommand>();
        const int32_t text_line = seq.empty() ? fallback_line : tok(seq[0]).line;
        {
            int32_t file, line;
            place(text_line, file, line);
            command->set_place(file, line);
        }
        if (depth > kMaxSyntaxNesting || too_deep_) {
            too_deep_ = true;
            command->Set_CommandType(CommandType::NumberCommand);
            return command;
        }
        enum class Mode { Name, Params, Block };
        Mode mode = Mode::Name;
        std::string name;
        std::vector<Seq> params;
        Seq block;
        int32_t paren = 0, brace = 0;
        bool has_params = false, has_block = false, is_text = false;

        auto append = [&](uint32_t index) {
            switch (mode) {
                case Mode::Name: {
                    const Token& t = tok(index);
                    name.append(t.text);
                    break;
                }
                case Mode::Params:
                    // Characters after the list's closing parenthesis are lost when it is empty.
                    if (!params.empty()) params.back().push_back(index);
                    break;
                case Mode::Block:
                    block.push_back(index);
                    break;
            }
        };
        // Structural characters that do not open or close a part are kept in parameters and
        // blocks and dropped from the name.
        auto keep = [&](uint32_t index) {
            if (mode != Mode::Name) append(index);
        };
        auto drop_empty_last = [&] {
            if (!params.empty() && params.back().empty()) params.pop_back();
        };

        for (uint32_t index : seq) {
            const Token& t = tok(index);
            switch (t.kind) {
                case TokenKind::Text:
                    // In the name only the quoted characters count; parameters and blocks
                    // keep the quotes, to be read again.
                    if (mode == Mode::Name) is_text = true;
                    append(index);
                    break;
                case TokenKind::Word:
                    append(index);
                    break;
                case TokenKind::Open:
                    ++paren;
                    if (paren == 1 && brace == 0) {
                        has_params = true;
                        mode = Mode::Params;
                        params.assign(1, Seq());
                    } else {
                        keep(index);
                    }
                    break;
                case TokenKind::Close:
                    --paren;
                    if (paren == 0 && brace == 0)
                        drop_empty_last();
                    else
                        keep(index);
                    break;
                case TokenKind::BlockOpen:
                    ++brace;
                    if (paren == 0 && brace == 1) {
                        has_block = true;
                        mode = Mode::Block;
                    } else {
                        keep(index);
                    }
                    break;
                case TokenKind::BlockClose:
                    --brace;
                    if (!(paren == 0 && brace == 0)) keep(index);
                    break;
                case TokenKind::Comma:
                    if (paren == 1 && brace == 0) {
                        drop_empty_last();
                        params.emplace_back();
                    } else {
                        keep(index);
                    }
                    break;
                case TokenKind::Semicolon:
                    if (!(paren == 0 && brace == 0)) keep(index);
                    break;
            }
        }

        if (!block.empty()) {
            auto packet = std::make_unique<Skript_ACodePacket>();
            split(*packet, block, depth + 1);
            command->Set_CodePacket(std::move(packet));
        }
        for (const Seq& p : params) command->Add_Parameter(parse_command(p, depth + 1, text_line));

        std::string_view n = name;
        if (has_params || has_block) {
            command->Set_CommandType(CommandType::CallCommand);
        } else if (is_text) {
            command->Set_CommandType(CommandType::TextCommand);
        } else if (size_t mark = declaration_mark(n)) {
            command->Set_CommandType(CommandType::DeclarationCommand);
            n.remove_prefix(mark);
        } else if (!n.empty() && n[0] == ':') {
            command->Set_CommandType(CommandType::GotoPointCommand);
            n.remove_prefix(1);
        } else if (is_number_text(n)) {
            command->Set_CommandType(CommandType::NumberCommand);
        } else {
            command->Set_CommandType(CommandType::VariableCommand);
        }
        command->Set_Command(n);
        return command;
    }

    std::string_view text_;
    std::vector<Token> tokens_;
    const SourceLines* where_;
    std::vector<SyntaxProblem>* problems_;
    // Set when a part nests deeper than kMaxSyntaxNesting; the top-level statement holding it
    // is dropped as a syntax error.
    bool too_deep_ = false;
    // The top-level statement being parsed.
    int32_t statement_ = 0;
    std::string statement_name_;
};

}  // namespace

void parse_program(Skript_ACodePacket& packet, std::string_view text, const SourceLines* where,
                   std::vector<SyntaxProblem>* problems) {
    Parser(text, where, problems).run(packet);
}

}  // namespace script
