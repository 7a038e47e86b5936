// The language's statement split and command parser as the character-by-character rules state
// them, kept as the reference the parser's trees are compared with.
#include "script_split_reference.h"

#include <string>
#include <vector>

namespace fuzz {
namespace {

using script::CommandType;
using script::kMaxSyntaxNesting;
using script::Skript_ACodePacket;
using script::Skript_ACommand;

struct ParseState {
    // Set when a part nests deeper than kMaxSyntaxNesting; the top-level statement holding it
    // is dropped as a syntax error.
    bool too_deep = false;
};

void split(Skript_ACodePacket& packet, std::string_view text, int32_t depth, ParseState& st,
           int* errors);

bool is_blank(char c) {
    return c == ' ' || c == '\r' || c == '\n' || c == '\t';
}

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

// One statement or one parameter.
std::unique_ptr<Skript_ACommand> parse_command(std::string_view text, int32_t depth,
                                               ParseState& st) {
    auto command = std::make_unique<Skript_ACommand>();
    if (depth > kMaxSyntaxNesting || st.too_deep) {
        st.too_deep = true;
        command->Set_CommandType(CommandType::NumberCommand);
        return command;
    }
    enum class Mode { Name, Params, Block };
    Mode mode = Mode::Name;
    std::string name;
    std::vector<std::string> params;
    std::string block;
    int32_t paren = 0, brace = 0;
    char quote = 0;
    bool has_params = false, has_block = false, is_text = false;

    auto append = [&](char c) {
        switch (mode) {
            case Mode::Name:
                name.push_back(c);
                break;
            case Mode::Params:
                // Characters after the list's closing parenthesis are lost when it is empty.
                if (!params.empty()) params.back().push_back(c);
                break;
            case Mode::Block:
                block.push_back(c);
                break;
        }
    };
    // Structural characters that do not open or close a part are kept in parameters and blocks
    // and dropped from the name.
    auto keep = [&](char c) {
        if (mode != Mode::Name) append(c);
    };
    auto drop_empty_last = [&] {
        if (!params.empty() && params.back().empty()) params.pop_back();
    };

    for (char c : text) {
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
                keep(c);
            } else {
                append(c);
            }
            continue;
        }
        switch (c) {
            case '"':
            case '\'':
                quote = c;
                if (mode == Mode::Name)
                    is_text = true;
                else
                    append(c);
                break;
            case '(':
                ++paren;
                if (paren == 1 && brace == 0) {
                    has_params = true;
                    mode = Mode::Params;
                    params.assign(1, std::string());
                } else {
                    keep(c);
                }
                break;
            case ')':
                --paren;
                if (paren == 0 && brace == 0)
                    drop_empty_last();
                else
                    keep(c);
                break;
            case '{':
                ++brace;
                if (paren == 0 && brace == 1) {
                    has_block = true;
                    mode = Mode::Block;
                } else {
                    keep(c);
                }
                break;
            case '}':
                --brace;
                if (!(paren == 0 && brace == 0)) keep(c);
                break;
            case ',':
                if (paren == 1 && brace == 0) {
                    drop_empty_last();
                    params.emplace_back();
                } else {
                    keep(c);
                }
                break;
            case ';':
                if (!(paren == 0 && brace == 0)) keep(c);
                break;
            default:
                if (!is_blank(c)) append(c);
                break;
        }
    }

    if (!block.empty()) {
        auto packet = std::make_unique<Skript_ACodePacket>();
        split(*packet, block, depth + 1, st, nullptr);
        command->Set_CodePacket(std::move(packet));
    }
    for (const std::string& p : params) command->Add_Parameter(parse_command(p, depth + 1, st));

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

// The statement split: ";" separates only outside quotes, parentheses and braces.
void split(Skript_ACodePacket& packet, std::string_view text, int32_t depth, ParseState& st,
           int* errors) {
    auto report = [&] {
        if (errors != nullptr) ++*errors;
    };
    auto add = [&](std::string_view statement) {
        std::unique_ptr<Skript_ACommand> command = parse_command(statement, depth, st);
        if (depth == 0 && st.too_deep) {
            st.too_deep = false;
            report();
            return;
        }
        packet.Add_Command(std::move(command));
    };
    char quote = 0;
    int32_t paren = 0, brace = 0;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
            continue;
        }
        switch (c) {
            case '"':
            case '\'':
                quote = c;
                break;
            case '(':
                ++paren;
                break;
            case ')':
                --paren;
                break;
            case '{':
            case '}':
                brace += c == '{' ? 1 : -1;
                if (paren != 0) {
                    report();
                    paren = 0;
                }
                break;
            case ';':
                if (paren == 0 && brace == 0) {
                    add(text.substr(start, i - start));
                    start = i + 1;
                }
                break;
            default:
                break;
        }
    }
    if (paren != 0 || brace != 0) {
        report();  // the text after the last separated statement is dropped
    } else if (start < text.size()) {
        add(text.substr(start));
    }
}

}  // namespace

int reference_split(Skript_ACodePacket& packet, std::string_view text) {
    ParseState st;
    int errors = 0;
    split(packet, text, 0, st, &errors);
    return errors;
}

}  // namespace fuzz
