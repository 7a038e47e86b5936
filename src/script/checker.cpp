/*
 * Reads a script with its includes, parses it and collects findings without running anything.
 * Calls at the top level are taken as function definitions and all registered first; only then are
 * the bodies walked, so a call may come before the definition it names. The walk tries own
 * commands, built-ins, script functions and host commands in that order and records which script
 * functions it meets; the rest become warnings at the end. Code given to EXEC or TIMER is parsed
 * and walked by the same methods, with its errors held back when some part is computed.
 */
#include "script/checker.h"

#include <map>
#include <memory>
#include <set>
#include <utility>

#include "base/text.h"
#include "script/builtins.h"
#include "script/code_packet.h"
#include "script/command.h"
#include "script/loader.h"
#include "script/place.h"

namespace script {
namespace {

// Parameter counts of the control structures, the bare parenthesis and TIMER, as the evaluator
// and the program object check them.
struct Counts {
    const char* name;
    int min_params;
    int max_params;  // -1: no bound
    int also = -1;   // one more count taken besides the range (IF: 1 or 3; TIMER: 0 or 2+)
};
// TIMER must stay the last entry: check_command fetches it by position, while the other entries
// are found by name.
constexpr Counts kOwnCommands[] = {
    {"", 0, 1},      {"IF", 1, 1, 3},    {"ELSEIF", 1, 1},    {"ELSE", 0, 0}, {"SELECTCASE", 1, 1},
    {"CASE", 1, -1}, {"CASEELSE", 0, 0}, {"DOWHILE", 1, 1},   {"GOTO", 1, 1}, {"SET", 2, 2},
    {"GET", 1, 1},   {"EXEC", 1, -1},    {"TIMER", 2, -1, 0},
};

// The default -1 in `also` matches nothing, as a count is never negative. IF (1, 1, also 3) takes
// 1 and 3 but not 2; TIMER (2, no bound, also 0) takes 0 and 2 upwards but not 1.
bool fits(int n, int min_params, int max_params, int also = -1) {
    return n == also || (n >= min_params && (max_params < 0 || n <= max_params));
}

// Puts the extra count on the side of the range where it belongs: IF gives "1 or 3", TIMER "0 or 2
// or more", the bare parenthesis "0 to 1".
std::string counts_text(int min_params, int max_params, int also = -1) {
    std::string t;
    if (also >= 0 && also < min_params) t = std::to_string(also) + " or ";
    if (max_params == min_params)
        t += std::to_string(min_params);
    else if (max_params < 0)
        t += std::to_string(min_params) + " or more";
    else
        t += std::to_string(min_params) + " to " + std::to_string(max_params);
    // Without the test for a bound, TIMER's 0 would count as above -1 and be written a second
    // time.
    if (also > max_params && max_params >= 0) t += " or " + std::to_string(also);
    return t;
}

// The functions a host calls by itself, by name and parameter count.
bool host_calls(const std::string& upper, int count) {
    // The count belongs to the match: a MAIN with one parameter is not exempt from the "never
    // called" warning.
    return (upper == "MAIN" && count == 0) || (upper == "NEWUSER" && count == 2) ||
           (upper == "REMOVEUSER" && count == 1) || (upper == "ACTION" && count == 2);
}

// The body is owned here, but the defining command stays in top_, so `definition` is valid only
// while top_ keeps its commands.
struct Function {
    std::string name;  // upper case
    int count = 0;
    std::unique_ptr<Skript_ACodePacket> body;
    const Skript_ACommand* definition = nullptr;
};

class Checker {
  public:
    Checker(const std::vector<HostCommandCount>& host) {
        // Keyed by the name as given, which has to be upper case already because lookups use the
        // upper-cased name. Of two entries with one name the later wins.
        for (const HostCommandCount& h : host) host_[h.name] = h;
    }

    std::vector<CheckFinding> run(const std::string& path, const std::string& extension) {
        SourceLines where;
        ScriptFileReader reader(extension, [this](const std::string& message) { error(message); });
        const std::string text = reader.Read(path, "mainfile", &where);
        // Commands hold only an index into this list, so every origin made for the file's code
        // shares the same one.
        auto files = std::make_shared<const std::vector<std::string>>(std::move(where.files));
        std::vector<SyntaxProblem> problems;
        top_.Load_ByString(text, nullptr, &where, &problems);
        CodeOrigin files_only;
        files_only.files = files;
        for (std::string& message : load_syntax_errors(problems, files_only)) error(message);

        auto top_origin = std::make_shared<CodeOrigin>();
        top_origin->files = files;
        // The defining commands remain in top_, so places told for them rely on this origin for
        // their file names.
        top_.set_origin(top_origin);
        for (int32_t i = 1; i <= top_.Get_CommandsCount(); ++i) {
            Skript_ACommand& c = top_.Get_Command(i);
            // Other statements at the top level define nothing and are passed over.
            if (c.Get_CommandType() != CommandType::CallCommand) continue;
            Function f;
            f.name = base::upper_trim(c.Get_Command());
            // Only plain names count as parameters: a definition F(a, "x", b) is registered with
            // 2.
            for (int32_t k = 1; k <= c.Get_ParameterCount(); ++k)
                if (c.Get_Parameter(k).Get_CommandType() == CommandType::VariableCommand) ++f.count;
            f.definition = &c;
            // Taking the block out makes it a top packet of its own, which can then carry an
            // origin naming its function.
            f.body = c.Release_CodePacket();
            auto origin = std::make_shared<CodeOrigin>();
            origin->files = files;
            origin->function = f.name;
            f.body->set_origin(std::move(origin));
            const auto key = std::make_pair(f.name, f.count);
            // Name and count together identify a function, so F with 1 and F with 2 parameters
            // stand side by side.
            if (auto it = index_.find(key); it != index_.end()) {
                warning(with_place("function " + f.name + " with " + std::to_string(f.count) +
                                       " parameters is defined again: this definition replaces "
                                       "the one of line " +
                                       std::to_string(functions_[it->second].definition->line()),
                                   &c));
                // The slot is reused, so index_ and counts_ remain right. The message above has to
                // be built first, as it reads the line of the old definition from this slot.
                functions_[it->second] = std::move(f);
                continue;
            }
            // Taken before push_back, so the size is the position the new function will get.
            index_[key] = functions_.size();
            counts_[f.name].insert(f.count);
            functions_.push_back(std::move(f));
        }
        for (const Function& f : functions_) check_body(f);
        for (const Function& f : functions_) {
            // Reliable only after every body has been walked, since that fills used_. Any call
            // counts, even one from the function's own body.
            if (host_calls(f.name, f.count) || used_.count({f.name, f.count})) continue;
            warning(with_place("function " + f.name + " with " + std::to_string(f.count) +
                                   " parameters is never called",
                               f.definition));
        }
        return std::move(findings_);
    }

  private:
    void error(std::string text) {
        // Only errors are held back by quiet_; warnings come from run alone, where it is not set.
        if (!quiet_) findings_.push_back({true, std::move(text)});
    }
    void warning(std::string text) { findings_.push_back({false, std::move(text)}); }

    // Goto points of a function: those of its packets and their blocks, not of parameters.
    static void collect_gotos(const Skript_ACodePacket& p, std::set<std::string>& out) {
        for (int32_t i = 1; i <= p.Get_CommandsCount(); ++i) {
            const Skript_ACommand& c = p.Get_Command(i);
            if (c.Get_CommandType() == CommandType::GotoPointCommand)
                out.insert(base::upper_trim(c.Get_Command()));
            if (c.code_packet() != nullptr) collect_gotos(*c.code_packet(), out);
        }
    }

    void check_body(const Function& f) {
        // Collected before the walk, so a GOTO may stand before its goto point or name one inside
        // a nested block.
        std::set<std::string> gotos;
        collect_gotos(*f.body, gotos);
        check_packet(*f.body, &gotos, f.name);
    }

    void check_packet(const Skript_ACodePacket& p, const std::set<std::string>* gotos,
                      const std::string& function) {
        for (int32_t i = 1; i <= p.Get_CommandsCount(); ++i)
            check_command(p.Get_Command(i), gotos, function);
    }

    // The code that the parts give EXEC or TIMER (TIMER's last parameter is the interval); a
    // computed part stands as "0". True when every part is a quoted text.
    static bool literal_code(const Skript_ACommand& c, int32_t parts, std::string& code) {
        // The parts "f(", x and ")" give the code f(0) and the result false: the 0 keeps the text
        // around a computed part parseable.
        bool literal = true;
        for (int32_t k = 1; k <= parts; ++k) {
            const Skript_ACommand& part = c.Get_Parameter(k);
            if (part.Get_CommandType() == CommandType::TextCommand) {
                code += part.Get_Command();
            } else {
                code += '0';
                literal = false;
            }
        }
        return literal;
    }

    // Checks code built from the parts; code with computed parts is only looked at for the
    // functions it calls, since what it really is shows only when it runs.
    void check_built_code(const Skript_ACommand& c, int32_t parts, const char* kind) {
        std::string code;
        const bool literal = literal_code(c, parts, code);
        const bool was_quiet = quiet_;
        // Stays set for quoted code nested inside computed code, and the old value is put back
        // afterwards. Calls are still entered in used_ meanwhile, so a function called only from
        // such code is not warned about.
        quiet_ = quiet_ || !literal;
        check_built_code(c, code, kind);
        quiet_ = was_quiet;
    }

    void check_built_code(const Skript_ACommand& c, const std::string& code, const char* kind) {
        auto packet = std::make_unique<Skript_ACodePacket>();
        auto origin = std::make_shared<CodeOrigin>();
        // Findings inside the built code thus lead back to the call that builds it.
        origin->built_at = std::string("code of ") + kind + " at " + place_of(c);
        packet->set_origin(std::move(origin));
        std::vector<SyntaxProblem> problems;
        packet->Load_ByString(code, nullptr, nullptr, &problems);
        for (const SyntaxProblem& pr : problems) {
            // At most one syntax error is told for each piece of built code: the first at its top
            // level.
            if (!pr.top_level) continue;
            error(syntax_error_text(pr, packet->origin()));
            break;
        }
        // Nested EXEC or TIMER code may grow built_ during the walk below; the packet itself does
        // not move, since the vector holds only pointers.
        built_.push_back(std::move(packet));
        // Jumps in such code look for goto points of its own invocation: not checked here.
        check_packet(*built_.back(), nullptr, std::string());
    }

    void check_command(const Skript_ACommand& c, const std::set<std::string>* gotos,
                       const std::string& function) {
        // Parameters and block are visited before the kind is tested, so calls nested in any
        // command are checked, and inner findings come before those of the outer call.
        for (int32_t k = 1; k <= c.Get_ParameterCount(); ++k)
            check_command(c.Get_Parameter(k), gotos, function);
        if (c.code_packet() != nullptr) check_packet(*c.code_packet(), gotos, function);
        if (c.Get_CommandType() != CommandType::CallCommand) return;

        const std::string upper = base::upper_trim(c.Get_Command());
        const int n = c.Get_ParameterCount();
        const std::string shown = upper.empty() ? "()" : base::to_lower(upper);
        auto wrong_count = [&](const std::string& takes) {
            error(with_place("invalid count of parameters on " + shown + ": " + std::to_string(n) +
                                 " given, it takes " + takes,
                             &c));
        };
        // Own commands and built-ins are tried before script functions, so a script function that
        // shares such a name is not marked as called by these calls.
        if (upper != "TIMER") {
            for (const Counts& k : kOwnCommands) {
                if (upper != k.name) continue;
                if (!fits(n, k.min_params, k.max_params, k.also))
                    wrong_count(counts_text(k.min_params, k.max_params, k.also));
                // The parameter is read only when it exists; a wrong count has already been
                // reported above.
                if (upper == "GOTO" && n == 1) check_goto(c, gotos);
                if (upper == "EXEC" && n >= 1) check_built_code(c, n, "EXEC");
                return;
            }
            if (const Builtin* b = find_builtin(upper)) {
                if (!accepts_count(*b, n)) wrong_count(counts_text(b->min_params, b->max_params));
                return;
            }
        } else {
            // TIMER is the program's own command: a script function of that name is never
            // called.
            const Counts& k = kOwnCommands[std::size(kOwnCommands) - 1];
            if (!fits(n, k.min_params, k.max_params, k.also))
                wrong_count(counts_text(k.min_params, k.max_params, k.also));
            // With TIMER("a", "b", 5) the first two parts are joined to the code "ab" and the 5 is
            // left out.
            if (n >= 2) check_built_code(c, n - 1, "TIMER");
            return;
        }
        // Needs the exact count. With another count a host command of the same name is tried next,
        // and only without one is the mismatch with the definitions reported.
        if (index_.count({upper, n})) {
            used_.insert({upper, n});
            return;
        }
        if (auto h = host_.find(upper); h != host_.end()) {
            if (!fits(n, h->second.min_params, h->second.max_params))
                wrong_count(counts_text(h->second.min_params, h->second.max_params));
            return;
        }
        if (auto defined = counts_.find(upper); defined != counts_.end()) {
            std::string counts;
            // The set is ordered, so definitions with 3 and 1 parameters read "1 or 3".
            for (int k : defined->second) {
                if (!counts.empty()) counts += " or ";
                counts += std::to_string(k);
            }
            error(with_place("function " + upper + " is called with " + std::to_string(n) +
                                 " parameters but defined with " + counts,
                             &c));
            return;
        }
        error(with_place("unknown command " + c.Get_Command() +
                             ": neither a script function, a built-in nor a game command",
                         &c));
    }

    void check_goto(const Skript_ACommand& c, const std::set<std::string>* gotos) {
        // No set means built code, whose jumps are not checked.
        if (gotos == nullptr) return;
        const Skript_ACommand& target = c.Get_Parameter(1);
        if (target.Get_CommandType() != CommandType::GotoPointCommand &&
            target.Get_CommandType() != CommandType::TextCommand)
            return;  // a computed target is known only when it runs
        // Upper-cased and trimmed as in collect_gotos, so letter case makes no difference.
        const std::string name = base::upper_trim(target.Get_Command());
        if (!gotos->count(name)) error(with_place("goto-point " + name + " not found", &c));
    }

    std::map<std::string, HostCommandCount> host_;
    // Owns the commands that Function::definition points to.
    Skript_ACodePacket top_;
    std::vector<Function> functions_;
    // Position in functions_ by name and count; it stays valid because entries are replaced in
    // place and never removed.
    std::map<std::pair<std::string, int>, size_t> index_;
    std::map<std::string, std::set<int>> counts_;
    std::set<std::pair<std::string, int>> used_;
    std::vector<std::unique_ptr<Skript_ACodePacket>> built_;
    std::vector<CheckFinding> findings_;
    // Set while code with computed parts is looked at: its errors are not told.
    bool quiet_ = false;
};

}  // namespace

std::vector<CheckFinding> check_script_file(const std::string& path, const std::string& extension,
                                            const std::vector<HostCommandCount>& host) {
    // A new Checker for every call, so nothing carries over from one script to the next.
    return Checker(host).run(path, extension);
}

}  // namespace script
