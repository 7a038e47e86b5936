#include "script/machine.h"

#include <pthread.h>

#include <memory>

#include "base/number.h"
#include "base/text.h"
#include "script/builtins.h"
#include "script/failure.h"
#include "script/function.h"

namespace script::detail {
namespace {

// Stack that must stay free below the deepest script frame for the host's own frames (the
// program object's call dispatch, a built-in, the address checker's reports).
constexpr size_t kStackReserve = 512 * 1024;

// Retained argument frames once the outermost invocation has ended; deeper ones are freed.
constexpr size_t kRetainedFrames = 64;
// Retained executer states.
constexpr size_t kRetainedTopStates = 32;

// The evaluated parameters of one call while they are collected. A parameter that is a
// variable is held as the variable and read only when the operation runs, after every
// parameter has been evaluated; literals and computed texts go straight into texts.
struct ArgFrame {
    std::vector<std::string> texts;
    std::vector<VariablePtr> vars;
    Skript_Parameter list;  // for calls that leave the evaluator
};

struct ThreadState {
    std::vector<std::unique_ptr<ArgFrame>> frames;
    size_t eval_depth = 0;
    int32_t call_depth = 0;
    const char* stack_limit = nullptr;
    std::string discard;  // the text result of a statement, which nothing reads
    std::vector<TopState*> free_tops;
    ~ThreadState() {
        for (TopState* s : free_tops) delete s;
    }
};

thread_local ThreadState t;

const char* find_stack_limit() {
    pthread_attr_t attr;
    void* low = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &low, &size);
        pthread_attr_destroy(&attr);
    }
    const char* here = static_cast<const char*>(__builtin_frame_address(0));
    if (low == nullptr || size <= kStackReserve * 2 || here < static_cast<const char*>(low)) {
        // Unknown stack: assume the common 8 MiB below the current frame.
        return here - (8 * 1024 * 1024 - kStackReserve);
    }
    return static_cast<const char*>(low) + kStackReserve;
}

[[noreturn]] void depth_failure(const char* why) {
    throw RuntimeFailure(std::string("nesting depth exceeded: ") + why);
}

inline void check_stack() {
    const char* here = static_cast<const char*>(__builtin_frame_address(0));
    if (here < t.stack_limit) depth_failure("the stack is nearly exhausted");
}

// One level of script invocation (a function call, a top packet, the code of an EXEC).
class CallDepth {
  public:
    CallDepth() {
        if (t.stack_limit == nullptr) t.stack_limit = find_stack_limit();
        if (t.call_depth >= kMaxCallDepth) depth_failure("more than 3000 nested calls");
        ++t.call_depth;
        check_stack();
    }
    ~CallDepth() {
        if (--t.call_depth == 0 && t.frames.size() > kRetainedFrames)
            t.frames.resize(kRetainedFrames);
    }
    CallDepth(const CallDepth&) = delete;
    CallDepth& operator=(const CallDepth&) = delete;
};
static_assert(kMaxCallDepth == 3000, "keep the failure text in step with the limit");

// The argument frame of one call being evaluated.
class ArgScope {
  public:
    explicit ArgScope(size_t n) {
        check_stack();
        const size_t d = ++t.eval_depth;
        if (d >= t.frames.size()) t.frames.resize(d + 1);
        if (!t.frames[d]) t.frames[d] = std::make_unique<ArgFrame>();
        f_ = t.frames[d].get();
        f_->texts.resize(n);
        f_->vars.resize(n);
    }
    ~ArgScope() {
        for (VariablePtr& v : f_->vars) v.reset();
        f_->list.clear();
        --t.eval_depth;
    }
    ArgScope(const ArgScope&) = delete;
    ArgScope& operator=(const ArgScope&) = delete;
    ArgFrame& frame() { return *f_; }

  private:
    ArgFrame* f_;
};

// One run of one packet: the flags its control structures share and where its lookups start.
struct Run {
    Run(Activation* a, const Skript_ACodePacket* p, Scope* s, int32_t d)
        : act(a), packet(p), scope(s), depth(d) {}
    Activation* act;
    const Skript_ACodePacket* packet;
    Scope* scope;   // the innermost variable list visible here (this packet's own, or outer)
    int32_t depth;  // nesting of packet runs within the invocation; the top packet is 0
    bool if_else = false;
    bool case_else = false;
    bool reexecute = false;
    std::string case_data;
};

enum class Flow { Done, Pending, Jumped };

}  // namespace

// The evaluator proper; a class so that it may read the parsed tree's private parts.
class Machine::Impl {
  public:
    static Flow run_packet(Run& r, size_t start, bool top);
    static void drive(TopState& s);

  private:
    using C = Skript_ACommand;

    static ScriptHost* host(const Run& r) { return r.act->inv->host; }
    static void error(const Run& r, std::string_view text) {
        if (ScriptHost* h = host(r)) h->RaiseEvent_Error(text);
    }
    static void count_error(const Run& r, std::string_view op) {
        if (ScriptHost* h = host(r)) {
            std::string text = "invalid count of parameters on ";
            text += op;
            h->RaiseEvent_Error(text);
        }
    }
    static bool marked(const Run& r) {
        const Invocation& inv = *r.act->inv;
        return !inv.pending.empty() && r.depth <= inv.marked_depth;
    }
    static void leave(const Run& r) {
        Invocation& inv = *r.act->inv;
        if (inv.marked_depth >= r.depth) inv.marked_depth = r.depth - 1;
    }
    static bool truth(const std::string& text) { return base::read_script_number(text) != 0; }

    static VariablePtr temp(const char* name) {
        VariablePtr v(new Skript_AVariable);
        v->myVarName.assign(name);
        return v;
    }
    static VariablePtr temp(const char* name, const std::string& value) {
        VariablePtr v = temp(name);
        v->myVarValue = value;
        return v;
    }

    static Skript_AVariable* find(const Run& r, const std::string& upper) {
        for (const Scope* s = r.scope; s != nullptr; s = s->parent)
            for (const VariablePtr& v : s->vars)
                if (v->myVarName == upper) return v.get();
        return nullptr;
    }
    static void not_found(const Run& r, const C& c) {
        if (ScriptHost* h = host(r)) h->RaiseEvent_Error("variable " + c.myCommand + " not found");
    }
    static VariablePtr declare(Run& r, const C& c) {
        VariablePtr v(new Skript_AVariable);
        v->myVarName = c.upper_;
        add_variable(*r.scope, v, host(r));
        return v;
    }

  public:
    static void add_variable(Scope& s, VariablePtr v, ScriptHost* h) {
        for (VariablePtr& old : s.vars) {
            if (old->myVarName == v->myVarName) {
                if (h != nullptr)
                    h->RaiseEvent_Error("warning: old variable " + v->myVarName +
                                        " has been removed");
                old = std::move(v);
                return;
            }
        }
        s.vars.push_back(std::move(v));
    }
    static Scope* scope_for(Activation& act, const Skript_ACodePacket* p, Scope* enclosing) {
        if (p->slot_ < 0) return enclosing;
        Scope& s = act.scopes[static_cast<size_t>(p->slot_)];
        s.parent = enclosing;
        return &s;
    }

  private:
    // A statement: run it, its result is not used.
    static void exec(const C& c, Run& r) {
        switch (c.myCommandType) {
            case CommandType::CallCommand:
                call(c, r, &t.discard);
                break;
            case CommandType::VariableCommand:
                if (find(r, c.upper_) == nullptr) not_found(r, c);
                break;
            case CommandType::DeclarationCommand:
                declare(r, c);
                break;
            default:
                break;  // a literal or goto point does nothing when it is run
        }
    }

    // A command's value as a variable; never nothing.
    static VariablePtr eval_var(const C& c, Run& r) {
        switch (c.myCommandType) {
            case CommandType::CallCommand: {
                VariablePtr v = call(c, r, nullptr);
                return v ? v : temp("TEMP_ERROR");
            }
            case CommandType::VariableCommand:
                if (Skript_AVariable* v = find(r, c.upper_)) return VariablePtr(v);
                not_found(r, c);
                return temp("TEMP_ERROR");
            case CommandType::DeclarationCommand:
                return declare(r, c);
            case CommandType::TextCommand:
                return temp("TEMP_STRING", c.myCommand);
            case CommandType::GotoPointCommand:
                return temp("TEMP_GOTOPOINT", c.myCommand);
            case CommandType::NumberCommand:
                break;
        }
        return temp("TEMP_NUMBER", c.myCommand);
    }

    // Parameter i of a call whose operation needs texts only.
    static void eval_arg(const C& c, Run& r, ArgFrame& f, size_t i) {
        switch (c.myCommandType) {
            case CommandType::CallCommand:
                if (VariablePtr v = call(c, r, &f.texts[i])) f.vars[i] = std::move(v);
                return;
            case CommandType::VariableCommand:
                if (Skript_AVariable* v = find(r, c.upper_)) {
                    f.vars[i] = VariablePtr(v);
                } else {
                    not_found(r, c);
                    f.texts[i].clear();
                }
                return;
            case CommandType::DeclarationCommand:
                f.vars[i] = declare(r, c);
                return;
            default:
                f.texts[i].assign(c.myCommand);
                return;
        }
    }
    static void eval_args(const C& c, Run& r, ArgFrame& f) {
        const size_t n = c.myParameters.size();
        for (size_t i = 0; i < n; ++i) eval_arg(*c.myParameters[i], r, f, i);
        for (size_t i = 0; i < n; ++i) {
            if (f.vars[i]) {
                f.texts[i] = f.vars[i]->Get_Value();
                f.vars[i].reset();
            }
        }
    }
    // Parameters of a call that fails its count check: evaluated all the same.
    static void eval_discard(const C& c, Run& r) {
        for (const auto& p : c.myParameters) exec(*p, r);
    }

    static void run_block(const C& c, Run& r) {
        const Skript_ACodePacket* b = c.myCodePacket.get();
        if (b == nullptr || b->myCommands.empty()) return;
        Run inner{r.act, b, scope_for(*r.act, b, r.scope), r.depth + 1};
        run_packet(inner, 0, false);
    }

    static void request_jump(Run& r, const std::string& target) {
        Invocation& inv = *r.act->inv;
        inv.pending = base::upper_trim(target);
        inv.marked_depth = inv.pending.empty() ? -1 : r.depth;
    }

    // The top packet carries out a pending jump: true when the goto point was found (the
    // continuation is in jump_path); otherwise reports it and the packet goes on.
    static bool take_jump(Run& r) {
        Invocation& inv = *r.act->inv;
        const Skript_ACodePacket& root = *r.act->root;
        Machine::analyse(root);
        if (!root.gotos_) root.gotos_ = build_gotos(root);
        auto it = root.gotos_->paths.find(inv.pending);
        const bool found = it != root.gotos_->paths.end();
        if (found) {
            inv.jump_path = &it->second;
        } else {
            error(r, "goto-point " + inv.pending + " not found");
        }
        inv.pending.clear();
        inv.marked_depth = -1;
        return found;
    }

    static void index_gotos(const Skript_ACodePacket& p, std::vector<GotoIndex::Step>& path,
                            GotoIndex& idx) {
        for (size_t i = 0; i < p.myCommands.size(); ++i) {
            const C& c = *p.myCommands[i];
            path.push_back({&p, i});
            if (c.myCommandType == CommandType::GotoPointCommand && !c.upper_.empty())
                idx.paths.try_emplace(c.upper_, path);
            if (c.myCodePacket) index_gotos(*c.myCodePacket, path, idx);
            path.pop_back();
        }
    }
    static std::unique_ptr<GotoIndex> build_gotos(const Skript_ACodePacket& root) {
        auto idx = std::make_unique<GotoIndex>();
        std::vector<GotoIndex::Step> path;
        index_gotos(root, path, *idx);
        return idx;
    }

    static void exec_code(const std::string& code, Run& r) {
        CallDepth depth;
        auto packet = std::make_unique<Skript_ACodePacket>();
        packet->Load_ByString(code, host(r));
        Machine::analyse(*packet);
        Activation sub;
        sub.root = packet.get();
        sub.inv = r.act->inv;
        sub.scopes.resize(static_cast<size_t>(packet->slot_count_));
        sub.scopes[0].parent = r.scope;
        Run inner{&sub, packet.get(), &sub.scopes[0], r.depth + 1};
        run_packet(inner, 0, false);
    }

    // A call: its parameters, then its operation. Returns the variable it yields, or none. When
    // text_out is given, an operation whose result is a new text may write it there instead and
    // yield none; text_out is then empty for an operation that yields nothing.
    static VariablePtr call(const C& c, Run& r, std::string* text_out);
};

VariablePtr Machine::Impl::call(const C& c, Run& r, std::string* text_out) {
    using detail::Op;
    const size_t n = c.myParameters.size();
    ArgScope scope(n);
    ArgFrame& f = scope.frame();
    if (text_out != nullptr) text_out->clear();

    switch (c.op_) {
        case Op::Builtin: {
            const Builtin& b = *c.builtin_;
            eval_args(c, r, f);
            if (!accepts_count(b, static_cast<int>(n))) {
                count_error(r, base::to_lower(c.upper_));
                return nullptr;
            }
            if (text_out != nullptr) {
                b.fn(f.texts, *text_out);
                return nullptr;
            }
            VariablePtr v = temp(b.result_class);
            base::to_upper_in_place(v->myVarName);
            b.fn(f.texts, v->myVarValue);
            return v;
        }

        case Op::Outward: {
            for (const auto& p : c.myParameters) f.list.Add_Parameter(eval_var(*p, r));
            std::string result;
            if (ScriptHost* h = host(r)) result = h->Execute_Command(c.myCommand, f.list);
            if (text_out != nullptr) {
                *text_out = std::move(result);
                return nullptr;
            }
            VariablePtr v = temp("RETURNDATA");
            v->myVarValue = std::move(result);
            return v;
        }

        case Op::Paren:
            if (n == 1) return eval_var(*c.myParameters[0], r);
            eval_discard(c, r);
            if (n != 0) count_error(r, "()");
            return nullptr;

        case Op::If:
            if (n == 3) {
                VariablePtr a = eval_var(*c.myParameters[0], r);
                VariablePtr yes = eval_var(*c.myParameters[1], r);
                VariablePtr no = eval_var(*c.myParameters[2], r);
                return truth(a->Get_Value()) ? yes : no;
            }
            if (n != 1) break;
            eval_args(c, r, f);
            if (truth(f.texts[0])) {
                run_block(c, r);
                r.if_else = false;
            } else {
                r.if_else = true;
            }
            return nullptr;

        case Op::ElseIf:
            if (n != 1) break;
            eval_args(c, r, f);
            if (r.if_else && truth(f.texts[0])) {
                run_block(c, r);
                r.if_else = false;
            }
            return nullptr;

        case Op::Else:
            if (n != 0) break;
            if (r.if_else) {
                run_block(c, r);
                r.if_else = false;
            }
            return nullptr;

        case Op::SelectCase:
            if (n != 1) break;
            eval_args(c, r, f);
            r.case_data = f.texts[0];
            r.case_else = true;
            return nullptr;

        case Op::Case: {
            if (n < 1) break;
            eval_args(c, r, f);
            if (!r.case_else) return nullptr;
            for (size_t i = 0; i < n; ++i) {
                if (f.texts[i] == r.case_data) {
                    run_block(c, r);
                    r.case_else = false;
                    break;
                }
            }
            return nullptr;
        }

        case Op::CaseElse:
            if (n != 0) break;
            if (r.case_else) {
                run_block(c, r);
                r.case_else = false;
            }
            return nullptr;

        case Op::DoWhile:
            if (n != 1) break;
            eval_args(c, r, f);
            if (truth(f.texts[0])) {
                run_block(c, r);
                r.reexecute = true;
            }
            return nullptr;

        case Op::Goto:
            if (n != 1) break;
            eval_args(c, r, f);
            request_jump(r, f.texts[0]);
            return nullptr;

        case Op::Set: {
            if (n != 2) break;
            VariablePtr target = eval_var(*c.myParameters[0], r);
            eval_arg(*c.myParameters[1], r, f, 1);
            if (f.vars[1]) {
                target->Set_Value(f.vars[1]->Get_Value());
            } else {
                // The text is this call's own: hand it over and keep the old buffer for reuse.
                target->target()->myVarValue.swap(f.texts[1]);
            }
            return nullptr;
        }

        case Op::Get: {
            if (n != 1) break;
            VariablePtr v = eval_var(*c.myParameters[0], r);
            return v->Get_CopyOf();
        }

        case Op::Exec: {
            if (n < 1) break;
            eval_args(c, r, f);
            std::string code;
            for (size_t i = 0; i < n; ++i) code += f.texts[i];
            exec_code(code, r);
            return nullptr;
        }
    }
    // A control command with the wrong number of parameters: they are evaluated, then nothing
    // else happens.
    eval_discard(c, r);
    count_error(r, base::to_lower(c.upper_));
    return nullptr;
}

Flow Machine::Impl::run_packet(Run& r, size_t start, bool top) {
    check_stack();
    const auto& commands = r.packet->myCommands;
    if (marked(r)) {
        if (!top) {
            leave(r);
            return Flow::Pending;
        }
        if (take_jump(r)) return Flow::Jumped;
    }
    for (size_t k = start; k < commands.size(); ++k) {
        const C& c = *commands[k];
        for (;;) {
            exec(c, r);
            // DOWHILE asks for its command to run again, unless a jump is pending.
            if (!r.reexecute) break;
            r.reexecute = false;
            if (marked(r)) break;
        }
        if (marked(r)) {
            if (!top) {
                leave(r);
                return Flow::Pending;
            }
            if (take_jump(r)) return Flow::Jumped;
        }
    }
    leave(r);
    return Flow::Done;
}

// Runs a top packet. A jump found by the top packet replaces everything that was running with
// the chain of blocks down to the goto point: the rest of the goto point's block runs first,
// then each enclosing block from the command after the one holding the block. The chain is
// worked through here, one block after the other, so jumps never nest.
void Machine::Impl::drive(TopState& s) {
    Activation& act = s.act;
    Scope* root_scope = &act.scopes[0];
    root_scope->parent = nullptr;
    std::vector<Frame>& frames = s.frames;
    frames.clear();
    frames.push_back({act.root, 0, root_scope});
    while (!frames.empty()) {
        const size_t depth = frames.size() - 1;
        const Frame f = frames.back();
        Run r{&act, f.packet, f.scope, static_cast<int32_t>(depth)};
        const Flow flow = run_packet(r, f.start, depth == 0);
        if (flow == Flow::Jumped) {
            const std::vector<GotoIndex::Step>& path = *s.inv.jump_path;
            frames.clear();
            Scope* scope = root_scope;
            for (size_t i = 0; i < path.size(); ++i) {
                if (i > 0) scope = scope_for(act, path[i].packet, scope);
                frames.push_back({path[i].packet, path[i].index + 1, scope});
            }
        } else if (flow == Flow::Pending) {
            // A block of the continuation was left for a new jump: the rest of the blocks that
            // enclose it is skipped and the top packet carries the jump out.
            frames.resize(1);
        } else {
            frames.pop_back();
        }
    }
}

// ---- analysis --------------------------------------------------------------------------------

class Machine::Analysis {
  public:
    static bool declares(const Skript_ACommand& c) {
        if (c.myCommandType == CommandType::DeclarationCommand) return true;
        for (const auto& p : c.myParameters)
            if (declares(*p)) return true;
        return false;
    }
    static void blocks_of(const Skript_ACommand& c, int32_t& count) {
        if (c.myCodePacket) packet(*c.myCodePacket, count, false);
        for (const auto& p : c.myParameters) blocks_of(*p, count);
    }
    static void packet(const Skript_ACodePacket& p, int32_t& count, bool is_root) {
        bool has = is_root;
        for (const auto& c : p.myCommands) has = has || declares(*c);
        p.slot_ = has ? count++ : -1;
        for (const auto& c : p.myCommands) blocks_of(*c, count);
    }
};

void Machine::analyse(const Skript_ACodePacket& root) {
    if (root.analysed_) return;
    int32_t count = 0;
    Analysis::packet(root, count, true);
    root.slot_count_ = count;
    root.gotos_.reset();
    root.analysed_ = true;
}

// ---- executer state --------------------------------------------------------------------------

TopState* Machine::new_top_state(const Skript_ACodePacket& root, ScriptHost* host) {
    analyse(root);
    TopState* s;
    if (!t.free_tops.empty()) {
        s = t.free_tops.back();
        t.free_tops.pop_back();
    } else {
        s = new TopState;
    }
    s->inv.host = host;
    s->act.root = &root;
    s->act.inv = &s->inv;
    s->act.scopes.resize(static_cast<size_t>(root.slot_count_));
    return s;
}

void Machine::release_top_state(TopState* s) {
    for (Scope& sc : s->act.scopes) {
        sc.vars.clear();
        sc.parent = nullptr;
    }
    s->inv = Invocation{};
    s->act.root = nullptr;
    s->frames.clear();
    if (t.free_tops.size() < kRetainedTopStates) {
        t.free_tops.push_back(s);
    } else {
        delete s;
    }
}

void Machine::add_top_variable(TopState& s, VariablePtr v) {
    Impl::add_variable(s.act.scopes[0], std::move(v), s.inv.host);
}

VariablePtr Machine::find_top_variable(const TopState& s, std::string_view name) {
    const std::string upper = base::upper_trim(name);
    for (const VariablePtr& v : s.act.scopes[0].vars)
        if (v->myVarName == upper) return v;
    return nullptr;
}

void Machine::run_top(TopState& s, const Skript_ACodePacket& root, ScriptHost* host) {
    CallDepth depth;
    s.inv.host = host;
    if (!root.analysed_ || s.act.root != &root) {
        analyse(root);
        s.act.root = &root;
    }
    if (s.act.scopes.size() < static_cast<size_t>(root.slot_count_))
        s.act.scopes.resize(static_cast<size_t>(root.slot_count_));
    s.inv.pending.clear();
    s.inv.marked_depth = -1;
    Impl::drive(s);
}

}  // namespace script::detail
