#include "script/machine.h"
#include "script/place.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/diagnostics.h"
#include "base/interrupt.h"
#include "base/number.h"
#include "base/text.h"
#include "metrics/counts.h"
#include "script/builtins.h"
#include "script/failure.h"
#include "script/function.h"
#include "script/whole_steps.h"

namespace script::detail {
namespace {

// For the small steps on the path of the evaluator's recursion: one frame fewer per level.
#define SCRIPT_STEP __attribute__((always_inline)) inline
// For the small steps every operation takes (finding a variable, reading a whole number): in
// line where the code is optimised; an unoptimised build keeps its frames small instead.
#ifdef __OPTIMIZE__
#define SCRIPT_HOT __attribute__((always_inline)) inline
#else
#define SCRIPT_HOT inline
#endif

// Stack that must stay free below the deepest script frame for the host's own frames (the
// program object's call dispatch, a built-in, the address checker's reports).
constexpr size_t kStackReserve = 256 * 1024;

// Retained argument frames once the outermost invocation has ended; deeper ones are freed.
constexpr size_t kRetainedFrames = 64;
// Texts kept for reuse in those frames are given back once the invocation has ended when they
// grew beyond this, so that one large text does not stay allocated for good.
constexpr size_t kRetainedTextCapacity = 64 * 1024;
// Retained executer states.
constexpr size_t kRetainedTopStates = 32;

// The evaluated parameters of one call while they are collected. A parameter that is a
// variable is held as the variable and read only when the operation runs, after every
// parameter has been evaluated; literals and computed texts go straight into texts.
struct ArgFrame {
    // Built-ins take a list of exactly their parameters' texts; each small count keeps a list
    // of its own, so that no list is resized from call to call.
    static constexpr size_t kOwnLists = 6;
    std::vector<std::string> by_count[kOwnLists];
    std::vector<std::string> others;
    std::vector<std::string>* texts = nullptr;  // the list of the call being evaluated
    std::vector<VariablePtr> vars;              // its first `used` entries belong to the call
    size_t used = 0;
    Skript_Parameter list;  // for calls that leave the evaluator
    // For a built-in with a whole-number form: parameters already known as whole numbers.
    enum Known : uint8_t { kByText, kComputed, kLiteral };
    Known known[kMaxWholeParams];
    long long wholes[kMaxWholeParams];

    std::string& text(size_t i) { return (*texts)[i]; }
};

struct ThreadState {
    std::vector<std::unique_ptr<ArgFrame>> frames;
    size_t eval_depth = 0;
    int32_t call_depth = 0;
    // Steps the running invocation may still take; set when the outermost invocation starts.
    int64_t steps_left = INT64_MAX;
    int64_t step_budget = 0;  // of the running invocation, 0: none
    // For the count of steps taken: what the last invocation was given, and what the earlier
    // ones took.
    int64_t steps_given = INT64_MAX;
    int64_t steps_done = 0;
    const char* stack_limit = nullptr;
    std::string discard;  // the text result of a statement, which nothing reads
    // The parameter lists of built-ins whose parameters are only names and literals, one per
    // parameter count: no other evaluation can start while such a list is in use.
    std::vector<std::string> quick[ArgFrame::kOwnLists];
    std::vector<TopState*> free_tops;
    // The states of the function calls running, by nesting: entry i belongs to the call that
    // runs inside i others. A call takes the state of its level as it was left, emptied.
    std::vector<std::unique_ptr<TopState>> call_states;
    // Function calls running, counted from the start of their preparation.
    int32_t calls = 0;
    // Function bodies let go of while script code ran; freed once nothing runs any more.
    std::vector<std::shared_ptr<const Skript_ACodePacket>> retired;
    ~ThreadState() {
        for (TopState* s : free_tops) delete s;
    }
};

// Each thread's evaluator state, behind a plain pointer: reaching it costs no guard.
thread_local ThreadState* t_state = nullptr;

struct ThreadStateOwner {
    ~ThreadStateOwner() {
        delete t_state;
        t_state = nullptr;
    }
};

[[gnu::noinline]] ThreadState& make_thread_state() {
    thread_local ThreadStateOwner owner;
    (void)owner;
    t_state = new ThreadState;
    return *t_state;
}

inline ThreadState& ts() {
    ThreadState* s = t_state;
    return s != nullptr ? *s : make_thread_state();
}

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

// Every step counts against the budget and looks whether the program was asked to stop (a
// signal): either ends the invocation.
[[noreturn, gnu::noinline]] void budget_failure() {
    if (base::interrupt_requested())
        throw RuntimeFailure("stopped: the program was asked to end while the script ran");
    throw RuntimeFailure("step budget exceeded: more than " + base::write_int(ts().step_budget) +
                         " steps");
}

inline bool out_of_steps(int64_t& steps_left) {
    return --steps_left < 0 || base::interrupt_requested();
}

inline void check_stack() {
    const char* here = static_cast<const char*>(__builtin_frame_address(0));
    if (here < ts().stack_limit) depth_failure("the stack is nearly exhausted");
}

}  // namespace

void check_stack_room() {
    check_stack();
}

namespace {

// One level of script invocation (a function call, a top packet, the code of an EXEC).
class CallDepth {
  public:
    CallDepth() : statement_(t_running_statement) {
        ThreadState& s = ts();
        if (s.stack_limit == nullptr) s.stack_limit = find_stack_limit();
        if (s.call_depth >= kMaxCallDepth) depth_failure("more than 3000 nested calls");
        ++s.call_depth;
        if (static_cast<const char*>(__builtin_frame_address(0)) < s.stack_limit)
            depth_failure("the stack is nearly exhausted");
    }
    ~CallDepth() {
        t_running_statement = statement_;  // the caller's statement goes on
        if (--t_state->call_depth == 0) trim();
    }
    CallDepth(const CallDepth&) = delete;
    CallDepth& operator=(const CallDepth&) = delete;

  private:
    static void release_large(std::string& text) {
        if (text.capacity() > kRetainedTextCapacity) std::string().swap(text);
    }
    // Nothing runs any more: give back what only a deep or large run needed.
    [[gnu::noinline]] static void trim() {
        ThreadState& s = ts();
        if (s.calls == 0) s.retired.clear();
        if (s.frames.size() > kRetainedFrames) s.frames.resize(kRetainedFrames);
        const size_t keep_states = std::max(kRetainedFrames, static_cast<size_t>(s.calls));
        if (s.call_states.size() > keep_states) s.call_states.resize(keep_states);
        release_large(s.discard);
        for (auto& list : s.quick)
            for (std::string& t : list) release_large(t);
        for (auto& f : s.frames) {
            if (!f) continue;
            for (auto& list : f->by_count)
                for (std::string& t : list) release_large(t);
            for (std::string& t : f->others) release_large(t);
        }
    }

    const Skript_ACommand* statement_;
};
static_assert(kMaxCallDepth == 3000, "keep the failure text in step with the limit");

// The argument frame of one call being evaluated.
class ArgScope {
  public:
    // Expression nesting within one packet run is bounded by the syntax nesting limit, so the
    // stack is checked by the packet runs and invocations, not here.
    SCRIPT_HOT explicit ArgScope(size_t n) : s_(ts()) {
        const size_t d = ++s_.eval_depth;
        if (d >= s_.frames.size()) grow(d);
        f_ = s_.frames[d].get();
        f_->texts = n < ArgFrame::kOwnLists ? &f_->by_count[n] : &f_->others;
        if (f_->texts->size() != n) f_->texts->resize(n);
        if (f_->vars.size() < n) f_->vars.resize(n);
        f_->used = n;
    }
    SCRIPT_HOT ~ArgScope() {
        for (size_t i = 0; i < f_->used; ++i) f_->vars[i].reset();
        f_->list.clear();
        --s_.eval_depth;
    }
    ArgScope(const ArgScope&) = delete;
    ArgScope& operator=(const ArgScope&) = delete;
    ArgFrame& frame() { return *f_; }

  private:
    [[gnu::noinline]] void grow(size_t d) {
        s_.frames.resize(d + 1);
        for (auto& f : s_.frames)
            if (!f) f = std::make_unique<ArgFrame>();
    }

    ThreadState& s_;
    ArgFrame* f_;
};

// One run of one packet: the flags its control structures share and where its lookups start.
struct Run {
    Run(Activation* a, const Skript_ACodePacket* p, Scope* s, int32_t d)
        : act(a), inv(a->inv), packet(p), scope(s), depth(d) {}
    Activation* act;
    Invocation* inv;  // act->inv
    const Skript_ACodePacket* packet;
    Scope* scope;   // the innermost variable list visible here (this packet's own, or outer)
    int32_t depth;  // nesting of packet runs within the invocation; the top packet is 0
    bool if_else = false;
    bool case_else = false;
    bool reexecute = false;
    // The selector of the current SELECTCASE; made by the first SELECTCASE of the run.
    std::unique_ptr<std::string> case_data;
};

enum class Flow { Done, Pending, Jumped };

// The name a function's result is given when it becomes a value of its own.
const std::string* returndata_name() {
    static const std::string* const name = shared_name("RETURNDATA");
    return name;
}

// Names are short and mostly differ in their first letter: test that before comparing the rest.
inline bool same_name(const std::string& a, const std::string& b) {
    const size_t n = a.size();
    return n == b.size() &&
           (n == 0 || (a[0] == b[0] && (n == 1 || std::memcmp(a.data(), b.data(), n) == 0)));
}

}  // namespace

// The evaluator proper; a class so that it may read the parsed tree's private parts.
class Machine::Impl {
  public:
    static Flow run_packet(Run& r, size_t start, bool top);
    static void do_while(const Skript_ACommand& c, Run& r, ThreadState& s);
    SCRIPT_STEP static void drive(TopState& s);
    static void follow_jumps(TopState& s);
    static void prepare(TopState& s, const Skript_ACodePacket& root, ScriptHost* host);
    static std::unique_ptr<TopState, TopStateRelease> take_state(Skript_FunctionExecuter& e);

  private:
    using C = Skript_ACommand;

    SCRIPT_STEP static ScriptHost* host(const Run& r) { return r.inv->host; }
    static void error(const Run& r, std::string_view text) {
        if (ScriptHost* h = host(r)) h->RaiseEvent_Error(with_place(text));
    }
    // "invalid count of parameters on " + the operation's name in lower case.
    static void count_error(const Run& r, std::string_view upper_name) {
        if (ScriptHost* h = host(r)) {
            std::string text = "invalid count of parameters on ";
            text += base::to_lower(upper_name);
            h->RaiseEvent_Error(with_place(text));
        }
    }
    SCRIPT_STEP static bool marked(const Run& r) {
        const Invocation& inv = *r.inv;
        return !inv.pending.empty() && r.depth <= inv.marked_depth;
    }
    SCRIPT_STEP static void leave(const Run& r) {
        Invocation& inv = *r.inv;
        if (inv.marked_depth >= r.depth) inv.marked_depth = r.depth - 1;
    }
    static bool truth(const std::string& text) {
        // The usual truth values, "1" and "0", and any other single digit.
        if (text.size() == 1 && static_cast<unsigned>(text[0] - '0') <= 9) return text[0] != '0';
        return base::read_script_number(text) != 0;
    }

    static VariablePtr temp(const char* name) {
        VariablePtr v(new Skript_AVariable);
        v->own_name().assign(name);
        return v;
    }
    static VariablePtr temp(const char* name, const std::string& value) {
        VariablePtr v = temp(name);
        v->myVarValue = value;
        return v;
    }

    // The variable a name command reaches. A name that is also a shared one matches a variable
    // named with a shared text by the text's address alone: shared texts are kept once each.
    SCRIPT_HOT static Skript_AVariable* find(const Run& r, const C& c) {
        if (const std::string* key = c.shared_upper_) {
            for (const Scope* s = r.scope; s != nullptr; s = s->parent) {
                for (const VariablePtr& v : s->vars) {
                    const std::string* name = v->name_;
                    if (name == key || (name == &v->myVarName && same_name(*name, *key)))
                        return v.get();
                }
            }
            return nullptr;
        }
        for (const Scope* s = r.scope; s != nullptr; s = s->parent)
            for (const VariablePtr& v : s->vars)
                if (same_name(v->Get_Name(), c.upper_)) return v.get();
        return nullptr;
    }
    // The whole-number value of a variable that holds its own value; false when it has none.
    // A text that reads as one keeps the number for its next reading.
    SCRIPT_HOT static bool whole_of(const Skript_AVariable& t, long long& v) {
        if (t.has_whole_) {
            v = t.whole_;
            return true;
        }
        if (!base::read_plain_whole(t.myVarValue, v)) return false;
        t.has_whole_ = true;
        t.whole_ = v;
        return true;
    }
    // The whole-number value of a parameter that is a name or a literal; false when it has
    // none or names a missing variable (which the general way reports).
    SCRIPT_HOT static bool whole_of(const C& p, const Run& r, long long& v) {
        if (p.myCommandType != CommandType::VariableCommand) {
            v = p.lit_whole_;
            return p.lit_whole_ok_;
        }
        const Skript_AVariable* var = find(r, p);
        return var != nullptr && whole_of(*var->target(), v);
    }
    // A call with quick_whole_ set, computed on whole numbers; false when a parameter or the
    // result is not one, and the built-in must take the call.
    SCRIPT_HOT static bool quick_whole(const C& c, const Run& r, long long& out) {
        // Two parameters, the common case, without the general loop.
        if (c.myParameters.size() == 2) {
            long long a, b;
            return whole_of(*c.myParameters[0], r, a) && whole_of(*c.myParameters[1], r, b) &&
                   whole_compute2(c.whole_, a, b, out);
        }
        return quick_whole_n(c, r, out);
    }
    static bool quick_whole_n(const C& c, const Run& r, long long& out) {
        const size_t n = c.myParameters.size();
        long long v[kMaxWholeParams];
        for (size_t i = 0; i < n; ++i)
            if (!whole_of(*c.myParameters[i], r, v[i])) return false;
        return whole_compute(c.whole_, v, n, out);
    }
    // dst (holding its own value) takes the value src holds, in the form src has it.
    static void copy_value(Skript_AVariable& dst, const Skript_AVariable& src) {
        if (&dst == &src) return;
        if (src.text_due_) {
            dst.set_whole(src.whole_);
            return;
        }
        dst.text_for_writing() = src.myVarValue;
        dst.has_whole_ = src.has_whole_;
        dst.whole_ = src.whole_;
    }
    // The truth of a control structure's parameter, read at once.
    static bool truth_of(const C& p, Run& r) {
        long long w;
        if (p.quick_whole_ && quick_whole(p, r, w)) return w != 0;
        if (p.myCommandType == CommandType::VariableCommand) {
            if (const Skript_AVariable* v = find(r, p)) {
                const Skript_AVariable& t = *v->target();
                return t.has_whole_ ? t.whole_ != 0 : truth(t.myVarValue);
            }
        }
        std::string text;
        eval_text(p, r, text);
        return truth(text);
    }

    static void not_found(const Run& r, const C& c) {
        if (ScriptHost* h = host(r))
            h->RaiseEvent_Error(with_place("variable " + c.myCommand + " not found"));
    }
    static void exec_declare(Run& r, const C& c) { declare(r, c); }
    static VariablePtr declare(Run& r, const C& c) {
        VariablePtr v(new Skript_AVariable);
        if (c.shared_upper_ != nullptr)
            v->share_name(c.shared_upper_);
        else
            v->own_name() = c.upper_;
        add_variable(*r.scope, v, host(r));
        return v;
    }

  public:
    // Adds v to the list, in the place of one of the same name (with a warning); the position
    // it takes.
    static size_t add_variable(Scope& s, VariablePtr v, ScriptHost* h) {
        for (size_t i = 0; i < s.vars.size(); ++i) {
            if (same_name(s.vars[i]->Get_Name(), v->Get_Name())) {
                if (h != nullptr) replaced(h, v->Get_Name());
                s.vars[i] = std::move(v);
                return i;
            }
        }
        s.vars.push_back(std::move(v));
        return s.vars.size() - 1;
    }
    [[gnu::noinline]] static void replaced(ScriptHost* h, const std::string& name) {
        h->RaiseEvent_Error(with_place("warning: old variable " + name + " has been removed"));
    }
    static Scope* scope_for(Activation& act, const Skript_ACodePacket* p, Scope* enclosing) {
        if (p->slot_ < 0) return enclosing;
        Scope& s = act.scopes[static_cast<size_t>(p->slot_)];
        s.parent = enclosing;
        return &s;
    }

  private:
    // A statement: run it, its result is not used.
    SCRIPT_STEP static void exec(const C& c, Run& r) {
        t_running_statement = &c;  // named by the messages of its run
        switch (c.myCommandType) {
            case CommandType::CallCommand:
                // Only a built-in needs a place for the text it makes.
                call(c, r, nullptr, c.op_ == Op::Builtin ? &ts().discard : nullptr);
                break;
            case CommandType::VariableCommand:
                if (find(r, c) == nullptr) not_found(r, c);
                break;
            case CommandType::DeclarationCommand:
                exec_declare(r, c);
                break;
            default:
                break;  // a literal or goto point does nothing when it is run
        }
    }

    // A command's value as a variable; never nothing.
    static VariablePtr eval_var(const C& c, Run& r) {
        switch (c.myCommandType) {
            case CommandType::CallCommand: {
                VariablePtr v;
                call(c, r, &v, nullptr);
                return v ? v : temp("TEMP_ERROR");
            }
            case CommandType::VariableCommand:
                if (Skript_AVariable* v = find(r, c)) return VariablePtr(v);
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
        if (c.myCommandType == CommandType::CallCommand)
            call(c, r, &f.vars[i], &f.text(i));
        else
            eval_plain_arg(c, r, f, i);
    }
    static void eval_plain_arg(const C& c, Run& r, ArgFrame& f, size_t i) {
        switch (c.myCommandType) {
            case CommandType::VariableCommand:
                if (Skript_AVariable* v = find(r, c)) {
                    f.vars[i] = VariablePtr(v);
                } else {
                    not_found(r, c);
                    f.text(i).clear();
                }
                return;
            case CommandType::DeclarationCommand:
                f.vars[i] = declare(r, c);
                return;
            default:
                f.text(i).assign(c.myCommand);
                return;
        }
    }
    // The text of a parameter after which nothing else is evaluated, read at once.
    static void eval_text(const C& c, Run& r, std::string& out) {
        switch (c.myCommandType) {
            case CommandType::CallCommand: {
                // The common case, a built-in of names and literals, goes straight there.
                if (c.op_ == Op::Builtin && c.simple_args_ && quick_text(c, r, out)) return;
                VariablePtr v;
                call(c, r, &v, &out);
                if (v) out = v->Get_Value();
                return;
            }
            case CommandType::VariableCommand:
                if (const Skript_AVariable* v = find(r, c)) {
                    out = v->Get_Value();
                } else {
                    not_found(r, c);
                    out.clear();
                }
                return;
            case CommandType::DeclarationCommand:
                declare(r, c);
                out.clear();
                return;
            default:
                out = c.myCommand;
                return;
        }
    }
    static void eval_args(const C& c, Run& r, ArgFrame& f) {
        const size_t n = c.myParameters.size();
        if (c.simple_args_) {
            for (size_t i = 0; i < n; ++i) {
                const C& p = *c.myParameters[i];
                if (p.myCommandType != CommandType::VariableCommand) {
                    f.text(i).assign(p.myCommand);
                } else if (const Skript_AVariable* v = find(r, p)) {
                    f.text(i).assign(v->Get_Value());
                } else {
                    not_found(r, p);
                    f.text(i).clear();
                }
            }
            return;
        }
        for (size_t i = 0; i < n; ++i) eval_arg(*c.myParameters[i], r, f, i);
        for (size_t i = 0; i < n; ++i) {
            if (f.vars[i]) {
                f.text(i) = f.vars[i]->Get_Value();
                f.vars[i].reset();
            }
        }
    }
    // Parameters of a call that fails its count check: evaluated all the same.
    static void eval_discard(const C& c, Run& r) {
        for (const auto& p : c.myParameters) exec(*p, r);
    }

    SCRIPT_STEP static void run_block(const C& c, Run& r) {
        const Skript_ACodePacket* b = c.myCodePacket.get();
        if (b == nullptr || b->myCommands.empty()) return;
        if (b->runs_in_place_) {
            // Its command neither reads nor changes the run's flags, requests no jump and
            // declares nothing: the step is counted as its own run would count it.
            if (out_of_steps(ts().steps_left)) budget_failure();
            exec(*b->myCommands[0], r);
            return;
        }
        Run inner{r.act, b, scope_for(*r.act, b, r.scope), r.depth + 1};
        run_packet(inner, 0, false);
    }

    static void request_jump(Run& r, const std::string& target) {
        Invocation& inv = *r.inv;
        inv.pending = base::upper_trim(target);
        inv.marked_depth = inv.pending.empty() ? -1 : r.depth;
    }

    // The top packet carries out a pending jump: true when the goto point was found (the
    // continuation is in jump_path); otherwise reports it and the packet goes on.
    static bool take_jump(Run& r) {
        Invocation& inv = *r.inv;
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
        sub.inv = r.inv;
        sub.scopes.resize(static_cast<size_t>(packet->slot_count_));
        sub.scopes[0].parent = r.scope;
        Run inner{&sub, packet.get(), &sub.scopes[0], r.depth + 1};
        run_packet(inner, 0, false);
    }

    // A call: its parameters, then its operation. What it yields goes to the out-parameters:
    // an operation that makes a new text writes it to text_out when given (otherwise into a new
    // variable in var_out); one that yields a variable puts it into var_out when given. Both
    // stay empty when the call yields nothing; with neither given the result is dropped.
    SCRIPT_STEP static void call(const C& c, Run& r, VariablePtr* var_out, std::string* text_out);
    static void op_builtin(const C& c, Run& r, VariablePtr* var_out, std::string* text_out);
    static bool quick_builtin(const C& c, Run& r, std::string& out);
    static bool quick_text(const C& c, Run& r, std::string& out) {
        long long w;
        if (c.quick_whole_ && quick_whole(c, r, w)) {
            base::write_int(w, out);
            return true;
        }
        return quick_builtin(c, r, out);
    }
    enum class Result { None, Whole, Text };
    static Result general_builtin(const C& c, Run& r, long long& w, std::string& text);
    static bool eval_args_whole(const C& c, Run& r, ArgFrame& f, long long& w);
    static Result two_calls(const C& c, Run& r, long long& w, std::string& text);
    [[gnu::noinline]] static void two_texts(const C& c, const VariablePtr& a, const VariablePtr& b,
                                            std::string& text);
    static void op_outward(const C& c, Run& r, VariablePtr* var_out, std::string* text_out,
                           bool value_only = false);
    static void take_text(const C& c, std::string&& result, VariablePtr* var_out,
                          std::string* text_out);
    [[gnu::noinline]] static void call_host(const C& c, ScriptHost* h, Skript_Parameter& list,
                                            VariablePtr* var_out, std::string* text_out);
    // value_only: the variable in var_out is only read, its name does not matter.
    [[gnu::noinline]] static void call_direct(const C& c, const Skript_Parameter& list,
                                              VariablePtr* var_out, std::string* text_out,
                                              bool value_only);
    static const std::shared_ptr<const Skript_ACodePacket>& empty_body();

  public:
    struct CallFrame;
    // own_values: list was made by the evaluator for this call and is dropped afterwards.
    static VariablePtr run_function(const Skript_AFunction& f, const Skript_Parameter& list,
                                    bool own_values);
    static void deliver(VariablePtr&& result, std::string* text_out, VariablePtr* var_out,
                        bool value_only = false);
    static void start_invocation(ScriptHost* h);

  private:
    static void op_yield(const C& c, Run& r, VariablePtr* var_out);
    static void op_branch(const C& c, Run& r);
    static bool decide(const C& c, Run& r);
    static bool decide_case(const C& c, Run& r);
    static uint64_t collect(const C& c, Run& r, Skript_Parameter& list);
    static void name_results(const C& c, const Skript_Parameter& list, uint64_t unnamed);
    static VariablePtr returndata(std::string&& text);
    static void op_set(const C& c, Run& r);
    [[gnu::noinline]] static void set_computed(const VariablePtr& target, const C& source, Run& r);
    static void op_exec(const C& c, Run& r);
    static void wrong_count(const C& c, Run& r);
};

// Each kind of operation has a function of its own, so that the frame of the recursion
// through nested calls and blocks holds only what that operation needs.
SCRIPT_STEP void Machine::Impl::call(const C& c, Run& r, VariablePtr* var_out,
                                     std::string* text_out) {
    if (text_out != nullptr) text_out->clear();
    switch (c.op_) {
        case Op::Builtin:
            op_builtin(c, r, var_out, text_out);
            return;
        case Op::Outward:
            op_outward(c, r, var_out, text_out);
            return;
        case Op::Set:
            op_set(c, r);
            return;
        case Op::Exec:
            op_exec(c, r);
            return;
        case Op::Paren:
        case Op::Get:
            op_yield(c, r, var_out);
            return;
        case Op::If:
            if (c.myParameters.size() == 3) {
                op_yield(c, r, var_out);
                return;
            }
            op_branch(c, r);
            return;
        default:
            op_branch(c, r);
            return;
    }
}

void Machine::Impl::op_builtin(const C& c, Run& r, VariablePtr* var_out, std::string* text_out) {
    if (c.simple_args_) {
        if (text_out != nullptr) {
            if (quick_text(c, r, *text_out)) return;
        } else {
            VariablePtr v(new Skript_AVariable);
            long long w;
            bool done = c.quick_whole_ && quick_whole(c, r, w);
            if (done)
                v->set_whole(w);
            else
                done = quick_builtin(c, r, v->myVarValue);
            if (done) {
                v->share_name(c.result_name_);
                if (var_out != nullptr) *var_out = std::move(v);
                return;
            }
        }
    }
    if (text_out != nullptr) {
        long long w;
        if (general_builtin(c, r, w, *text_out) == Result::Whole) base::write_int(w, *text_out);
        return;
    }
    VariablePtr v(new Skript_AVariable);
    long long w;
    switch (general_builtin(c, r, w, v->myVarValue)) {
        case Result::None:
            return;
        case Result::Whole:
            v->set_whole(w);
            break;
        case Result::Text:
            break;
    }
    v->share_name(c.result_name_);
    if (var_out != nullptr) *var_out = std::move(v);
}

// A built-in whose parameters are evaluated one after the other: the general way. text is
// empty on entry and takes the result when it is a text.
Machine::Impl::Result Machine::Impl::general_builtin(const C& c, Run& r, long long& w,
                                                     std::string& text) {
    if (c.two_calls_) return two_calls(c, r, w, text);
    const Builtin& b = *c.builtin_;
    const size_t n = c.myParameters.size();
    ArgScope scope(n);
    ArgFrame& f = scope.frame();
    if (!accepts_count(b, static_cast<int>(n))) {
        eval_args(c, r, f);
        count_error(r, c.upper_);
        return Result::None;
    }
    if (c.whole_ != WholeOp::None && n <= kMaxWholeParams) {
        if (eval_args_whole(c, r, f, w)) return Result::Whole;
    } else {
        eval_args(c, r, f);
    }
    b.fn(*f.texts, text);
    return Result::Text;
}

// A built-in with a whole-number form of two calls that leave the evaluator, as
// general_builtin computes it: both results are kept as their variables, and read once both
// have been evaluated.
Machine::Impl::Result Machine::Impl::two_calls(const C& c, Run& r, long long& w,
                                               std::string& text) {
    VariablePtr a, b;
    op_outward(*c.myParameters[0], r, &a, nullptr, true);
    op_outward(*c.myParameters[1], r, &b, nullptr, true);
    long long x, y;
    if (a && b && whole_of(*a->target(), x) && whole_of(*b->target(), y) &&
        whole_compute2(c.whole_, x, y, w))
        return Result::Whole;
    two_texts(c, a, b, text);
    return Result::Text;
}

void Machine::Impl::two_texts(const C& c, const VariablePtr& a, const VariablePtr& b,
                              std::string& text) {
    ArgScope scope(2);
    ArgFrame& f = scope.frame();
    if (a)
        f.text(0) = a->Get_Value();
    else
        f.text(0).clear();
    if (b)
        f.text(1) = b->Get_Value();
    else
        f.text(1).clear();
    c.builtin_->fn(*f.texts, text);
}

// The parameters of a built-in with a whole-number form, kept as whole numbers where they are
// ones; true when the result is one too (in w). Otherwise every parameter has been written
// into the frame's texts as eval_args writes them, for the built-in.
bool Machine::Impl::eval_args_whole(const C& c, Run& r, ArgFrame& f, long long& w) {
    const size_t n = c.myParameters.size();
    for (size_t i = 0; i < n; ++i) {
        const C& p = *c.myParameters[i];
        f.known[i] = ArgFrame::kByText;
        switch (p.myCommandType) {
            case CommandType::CallCommand:
                if (p.quick_whole_ && quick_whole(p, r, f.wholes[i])) {
                    f.known[i] = ArgFrame::kComputed;
                } else if (p.op_ == Op::Builtin && !p.simple_args_) {
                    f.text(i).clear();
                    if (general_builtin(p, r, f.wholes[i], f.text(i)) == Result::Whole)
                        f.known[i] = ArgFrame::kComputed;
                } else if (p.op_ == Op::Outward) {
                    // What a function returns comes as its variable, whole number kept.
                    f.text(i).clear();
                    op_outward(p, r, &f.vars[i], nullptr, true);
                } else {
                    call(p, r, &f.vars[i], &f.text(i));
                }
                break;
            case CommandType::VariableCommand:
            case CommandType::DeclarationCommand:
                eval_plain_arg(p, r, f, i);
                break;
            default:
                if (p.lit_whole_ok_) {
                    f.wholes[i] = p.lit_whole_;
                    f.known[i] = ArgFrame::kLiteral;
                } else {
                    f.text(i).assign(p.myCommand);
                }
                break;
        }
    }
    // Variables are read once every parameter has been evaluated.
    long long v[kMaxWholeParams];
    bool all = true;
    for (size_t i = 0; i < n && all; ++i) {
        if (f.known[i] != ArgFrame::kByText)
            v[i] = f.wholes[i];
        else if (f.vars[i])
            all = whole_of(*f.vars[i]->target(), v[i]);
        else
            all = base::read_plain_whole(f.text(i), v[i]);
    }
    if (all && whole_compute(c.whole_, v, n, w)) return true;
    for (size_t i = 0; i < n; ++i) {
        if (f.known[i] == ArgFrame::kComputed) {
            base::write_int(f.wholes[i], f.text(i));
        } else if (f.known[i] == ArgFrame::kLiteral) {
            f.text(i).assign(c.myParameters[i]->myCommand);
        } else if (f.vars[i]) {
            f.text(i) = f.vars[i]->Get_Value();
            f.vars[i].reset();
        }
    }
    return false;
}

// A built-in whose parameters are only names and literals: reading them changes nothing and
// runs nothing, so the texts go straight into the shared list for that parameter count. False
// (nothing done) when the general way must take the call: a missing variable, which is to be
// reported, or a parameter count the built-in does not accept.
bool Machine::Impl::quick_builtin(const C& c, Run& r, std::string& out) {
    const size_t n = c.myParameters.size();
    if (n >= ArgFrame::kOwnLists || !accepts_count(*c.builtin_, static_cast<int>(n))) return false;
    const std::string* values[ArgFrame::kOwnLists];
    for (size_t i = 0; i < n; ++i) {
        const C& p = *c.myParameters[i];
        if (p.myCommandType == CommandType::VariableCommand) {
            const Skript_AVariable* v = find(r, p);
            if (v == nullptr) return false;
            values[i] = &v->Get_Value();
        } else {
            values[i] = &p.myCommand;
        }
    }
    std::vector<std::string>& list = ts().quick[n];
    if (list.size() != n) list.resize(n);
    for (size_t i = 0; i < n; ++i) list[i] = *values[i];
    out.clear();
    c.builtin_->fn(list, out);
    return true;
}

void Machine::Impl::op_outward(const C& c, Run& r, VariablePtr* var_out, std::string* text_out,
                               bool value_only) {
    ArgScope scope(0);
    Skript_Parameter& list = scope.frame().list;
    const uint64_t unnamed = collect(c, r, list);
    ScriptHost* h = host(r);
    // A script function of the host's is called straight away; the name is looked up only once
    // for each state of the host's function list. TIMER goes to the host first.
    const uint64_t mark = h != nullptr ? h->function_mark() : 0;
    if (mark != 0 && !c.host_first_) {
        if (c.call_mark_ != mark) {
            c.call_target_ = h->find_function(c.upper_, list.Get_ParameterCount());
            c.call_mark_ = h->function_mark();
        }
        if (c.call_target_ != nullptr) {
            call_direct(c, list, var_out, text_out, value_only);
            return;
        }
    }
    if (unnamed != 0) name_results(c, list, unnamed);
    call_host(c, h, list, var_out, text_out);
}

void Machine::Impl::call_host(const C& c, ScriptHost* h, Skript_Parameter& list,
                              VariablePtr* var_out, std::string* text_out) {
    std::string result = h != nullptr ? h->Execute_Command(c.myCommand, list) : std::string();
    take_text(c, std::move(result), var_out, text_out);
}

// What the host returned for an outward call, passed on.
void Machine::Impl::take_text(const C& c, std::string&& result, VariablePtr* var_out,
                              std::string* text_out) {
    if (result.size() > kMaxTextLength) text_too_long(base::to_lower(c.upper_).c_str());
    if (text_out != nullptr)
        *text_out = std::move(result);
    else if (var_out != nullptr)
        *var_out = returndata(std::move(result));
}

// The function call_target_ holds, called by the evaluator itself; its result is passed on as
// op_outward passes on what the host returns.
void Machine::Impl::call_direct(const C& c, const Skript_Parameter& list, VariablePtr* var_out,
                                std::string* text_out, bool value_only) {
    Skript_AFunction& f = **c.call_target_;
    if (f.Get_ParameterCount() != list.Get_ParameterCount()) {
        // Its parameters were changed after it was added: reported as the program reports it.
        take_text(c, f.Execute_Function(list), var_out, text_out);
        return;
    }
    // Preparing a call that reports a replaced variable may reach code outside, which may let
    // go of the function: then the call holds it itself.
    std::shared_ptr<Skript_AFunction> hold;
    if (!f.names_distinct_) hold = *c.call_target_;
    VariablePtr result = run_function(f, list, true);
    const Skript_AVariable* t = result ? result->target() : nullptr;
    if (t != nullptr && !t->text_due_ && t->myVarValue.size() > kMaxTextLength)
        text_too_long(base::to_lower(c.upper_).c_str());
    deliver(std::move(result), text_out, var_out, value_only);
}

// The value of a function's result variable, as its text or as a new variable RETURNDATA.
SCRIPT_HOT void Machine::Impl::deliver(VariablePtr&& result, std::string* text_out,
                                       VariablePtr* var_out, bool value_only) {
    const Skript_AVariable* t = result ? result->target() : nullptr;
    if (text_out != nullptr) {
        if (t == nullptr)
            text_out->clear();
        else if (t->text_due_)
            base::write_int(t->whole_, *text_out);
        else if (t == result.get() && t->refs_ == 1)
            *text_out = std::move(result->myVarValue);  // nobody else holds it
        else
            *text_out = t->Get_Value();
    } else if (var_out != nullptr) {
        if (t == result.get() && t->refs_ == 1) {
            // Nobody else holds the result variable: it becomes the new variable itself, named
            // as such unless only its value is wanted.
            if (!value_only) result->share_name(returndata_name());
            *var_out = std::move(result);
            return;
        }
        VariablePtr v = temp("RETURNDATA");
        if (t != nullptr) copy_value(*v, *t);
        *var_out = std::move(v);
    }
}

const std::shared_ptr<const Skript_ACodePacket>& Machine::Impl::empty_body() {
    static const std::shared_ptr<const Skript_ACodePacket> body =
        std::make_shared<const Skript_ACodePacket>();
    return body;
}

SCRIPT_HOT VariablePtr Machine::make_variable(const std::string* shared_upper_name) {
    VariablePtr v(new Skript_AVariable);
    v->share_name(shared_upper_name);
    return v;
}

namespace {
[[gnu::noinline]] TopState* add_call_state(ThreadState& t) {
    t.call_states.push_back(std::make_unique<TopState>());
    TopState* s = t.call_states.back().get();
    s->act.inv = &s->inv;
    return s;
}

}  // namespace

// The state of one function call: the state of its nesting level, prepared for root. Each call
// has an executer of its own as far as the instance counts go.
struct Machine::Impl::CallFrame {
    SCRIPT_HOT CallFrame(const Skript_ACodePacket& root, ScriptHost* host) : t(ts()) {
        const size_t level = static_cast<size_t>(t.calls);
        s = level < t.call_states.size() ? t.call_states[level].get() : add_call_state(t);
        if (!root.analysed_) Machine::analyse(root, true);
        s->inv.host = host;
        s->act.root = &root;
        used = static_cast<size_t>(root.slot_count_);
        if (s->act.scopes.size() < used) s->act.scopes.resize(used);
        ++t.calls;
    }
    SCRIPT_HOT ~CallFrame() {
        // The variables end with the call; what a jump left is reset for the level's next call.
        Scope* scopes = s->act.scopes.data();
        for (size_t i = 0; i < used; ++i) scopes[i].vars.clear();
        Invocation& inv = s->inv;
        if (!inv.pending.empty()) inv.pending.clear();
        inv.marked_depth = -1;
        inv.jump_path = nullptr;
        if (!s->frames.empty()) s->frames.clear();
        if (--t.calls == 0 && t.call_depth == 0 && !t.retired.empty()) t.retired.clear();
        diag::ClassDestroyed("Skript_FunctionExecuter");
    }
    CallFrame(const CallFrame&) = delete;
    CallFrame& operator=(const CallFrame&) = delete;
    ThreadState& t;
    TopState* s;
    size_t used;
};

SCRIPT_STEP VariablePtr Machine::Impl::run_function(const Skript_AFunction& f,
                                                    const Skript_Parameter& list, bool own_values) {
    // The body may let go of this function while it runs (a host command unloading every
    // function): nothing of the function is touched once the body runs, and the body stays
    // until nothing runs any more.
    diag::ClassCreated("Skript_FunctionExecuter");
    const Skript_ACodePacket* body = f.myFunctionCode ? f.myFunctionCode.get() : empty_body().get();
    ScriptHost* h = f.myMainInterface;
    CallFrame frame(*body, h);
    TopState& s = *frame.s;
    // A formal parameter refers straight to the variable that holds the value, so recursion
    // passing a parameter on never builds up a chain. A value the evaluator made for the call
    // alone (a literal, a result) is nobody else's: the formal parameter is that variable.
    // With names that differ the new list takes each variable at its end.
    Scope& top = s.act.scopes[0];
    const bool distinct = f.names_distinct_ && top.vars.empty();
    const size_t n = f.upper_names_.size();
    for (size_t i = 0; i < n; ++i) {
        const VariablePtr& actual = list.Get_ParameterPtr(static_cast<int32_t>(i) + 1);
        VariablePtr formal;
        if (own_values && actual->refs_ == 1 && !actual->myRefVariable) {
            actual->share_name(f.shared_names_[i]);
            formal = actual;
        } else {
            formal = make_reference(f.shared_names_[i], actual->target());
        }
        if (distinct)
            top.vars.push_back(std::move(formal));
        else
            add_variable(top, std::move(formal), h);
    }
    // The result variable keeps its place: a declaration of its name replaces it there, and
    // nothing takes a variable out of the list while the call runs.
    size_t result;
    if (distinct) {
        top.vars.push_back(make_variable(f.shared_function_name_));
        result = top.vars.size() - 1;
    } else {
        result = add_variable(top, make_variable(f.shared_function_name_), h);
    }
    if (frame.t.call_depth == 0) start_invocation(h);
    {
        CallDepth depth;
        drive(s);
    }
    return s.act.scopes[0].vars[result];
}

// An invocation from outside: it gets the host's whole budget; nested calls share it.
void Machine::Impl::start_invocation(ScriptHost* h) {
    const int64_t budget = h != nullptr ? h->step_budget() : 0;
    ts().steps_done += ts().steps_given - ts().steps_left;
    ++metrics::gameserver.invocations;
    ts().step_budget = budget > 0 ? budget : 0;
    ts().steps_left = budget > 0 ? budget : INT64_MAX;
    ts().steps_given = ts().steps_left;
}

int64_t steps_taken() {
    return ts().steps_done + (ts().steps_given - ts().steps_left);
}

void Machine::retire(std::shared_ptr<const Skript_ACodePacket>&& body) {
    if (!body) return;
    ThreadState* s = t_state;
    if (s != nullptr && (s->calls > 0 || s->call_depth > 0))
        s->retired.push_back(std::move(body));
    else
        body.reset();
}

void Machine::call_function(const Skript_AFunction& f, const Skript_Parameter& list,
                            std::string* text_out, VariablePtr* var_out) {
    VariablePtr result = Impl::run_function(f, list, false);
    Impl::deliver(std::move(result), text_out, var_out);
}

VariablePtr Machine::Impl::returndata(std::string&& text) {
    VariablePtr v = temp("RETURNDATA");
    v->myVarValue = std::move(text);
    return v;
}

// The parameters of an outward call, as the variables they yield.
// The result of a whole-number step among them is left without its name (bit i of the result
// for entry i, the first 64 entries): a script function's call renames it as its formal
// parameter at once, anything else gets it from name_results.
uint64_t Machine::Impl::collect(const C& c, Run& r, Skript_Parameter& list) {
    list.reserve(c.myParameters.size());
    uint64_t unnamed = 0;
    for (size_t i = 0; i < c.myParameters.size(); ++i) {
        const C& p = *c.myParameters[i];
        long long w;
        if (i < 64 && p.quick_whole_ && quick_whole(p, r, w)) {
            VariablePtr v(new Skript_AVariable);
            v->set_whole(w);
            list.Add_Parameter(std::move(v));
            unnamed |= uint64_t{1} << i;
        } else {
            list.Add_Parameter(eval_var(p, r));
        }
    }
    return unnamed;
}

void Machine::Impl::name_results(const C& c, const Skript_Parameter& list, uint64_t unnamed) {
    for (size_t i = 0; unnamed != 0; ++i, unnamed >>= 1)
        if (unnamed & 1)
            list.Get_Parameter(static_cast<int32_t>(i) + 1)
                .share_name(c.myParameters[i]->result_name_);
}

// The operations that yield a variable: IF with three parameters (the second or the third
// parameter's variable), the bare parenthesis (its one parameter's variable) and GET (a copy).
void Machine::Impl::op_yield(const C& c, Run& r, VariablePtr* var_out) {
    const size_t n = c.myParameters.size();
    if (c.op_ == Op::If) {
        VariablePtr a = eval_var(*c.myParameters[0], r);
        VariablePtr yes = eval_var(*c.myParameters[1], r);
        VariablePtr no = eval_var(*c.myParameters[2], r);
        if (var_out != nullptr) *var_out = truth(a->Get_Value()) ? yes : no;
    } else if (n != 1) {
        eval_discard(c, r);
        if (c.op_ == Op::Get)
            count_error(r, c.upper_);
        else if (n != 0)
            count_error(r, "()");
    } else if (c.op_ == Op::Get) {
        VariablePtr v = eval_var(*c.myParameters[0], r);
        if (var_out != nullptr) *var_out = v->Get_CopyOf();
    } else if (var_out != nullptr) {
        *var_out = eval_var(*c.myParameters[0], r);
    } else {
        exec(*c.myParameters[0], r);
    }
}

// The control structures that test or store their parameters' texts and may run the block.
void Machine::Impl::op_branch(const C& c, Run& r) {
    // IF and ELSE of the right counts, the common pair, without the general checks.
    const size_t n = c.myParameters.size();
    if (c.op_ == Op::If && n == 1) {
        const bool run = truth_of(*c.myParameters[0], r);
        r.if_else = !run;
        if (run) run_block(c, r);
        return;
    }
    if (c.op_ == Op::Else && n == 0) {
        const bool run = r.if_else;
        r.if_else = false;
        if (run) run_block(c, r);
        return;
    }
    if (decide(c, r)) run_block(c, r);
}

// Evaluates a control structure's parameters and updates the packet run's flags; true when
// the block is to run. Its frame is gone before the block runs.
bool Machine::Impl::decide(const C& c, Run& r) {
    const size_t n = c.myParameters.size();
    bool ok;
    switch (c.op_) {
        case Op::If:
        case Op::ElseIf:
        case Op::SelectCase:
        case Op::DoWhile:
        case Op::Goto:
            ok = n == 1;
            break;
        case Op::Case:
            ok = n >= 1;
            break;
        default:  // ELSE, CASEELSE
            ok = n == 0;
            break;
    }
    if (!ok) {
        wrong_count(c, r);
        return false;
    }
    if (c.op_ == Op::Case && n > 1) return decide_case(c, r);
    switch (c.op_) {
        case Op::If: {
            const bool run = truth_of(*c.myParameters[0], r);
            r.if_else = !run;
            return run;
        }
        case Op::ElseIf: {
            const bool run = truth_of(*c.myParameters[0], r) && r.if_else;
            if (run) r.if_else = false;
            return run;
        }
        case Op::DoWhile: {
            const bool run = truth_of(*c.myParameters[0], r);
            r.reexecute = run;
            return run;
        }
        default:
            break;
    }
    // The rest take one parameter at most: nothing is evaluated after it, so its text is read
    // at once.
    std::string text;
    if (n == 1) eval_text(*c.myParameters[0], r, text);
    bool run = false;
    switch (c.op_) {
        case Op::Else:
            run = r.if_else;
            r.if_else = false;
            break;
        case Op::SelectCase:
            if (!r.case_data) r.case_data = std::make_unique<std::string>();
            r.case_data->swap(text);
            r.case_else = true;
            break;
        case Op::Case:
            run = r.case_else && text == (r.case_data ? *r.case_data : std::string());
            if (run) r.case_else = false;
            break;
        case Op::CaseElse:
            run = r.case_else;
            r.case_else = false;
            break;
        case Op::Goto:
            request_jump(r, text);
            break;
        default:
            break;
    }
    return run;
}

// CASE with several values: true when one of them equals the selector.
bool Machine::Impl::decide_case(const C& c, Run& r) {
    ArgScope scope(c.myParameters.size());
    ArgFrame& f = scope.frame();
    eval_args(c, r, f);
    if (!r.case_else) return false;
    const std::string empty;
    const std::string& selector = r.case_data ? *r.case_data : empty;
    for (size_t i = 0; i < c.myParameters.size(); ++i) {
        if (f.text(i) == selector) {
            r.case_else = false;
            return true;
        }
    }
    return false;
}

void Machine::Impl::op_set(const C& c, Run& r) {
    if (c.myParameters.size() != 2) {
        wrong_count(c, r);
        return;
    }
    const C& dest = *c.myParameters[0];
    const C& source = *c.myParameters[1];
    // A named variable set to a whole-number step of names and literals: reading those runs
    // nothing, so the variable found stays while the step is computed.
    if (source.quick_whole_ && dest.myCommandType == CommandType::VariableCommand) {
        if (Skript_AVariable* t = find(r, dest)) {
            long long w;
            if (quick_whole(source, r, w)) {
                t->target()->set_whole(w);
                return;
            }
        }
    }
    Skript_AVariable* found =
        dest.myCommandType == CommandType::VariableCommand ? find(r, dest) : nullptr;
    VariablePtr target = found != nullptr ? VariablePtr(found) : eval_var(dest, r);
    // A whole-number step or a plain variable: the value goes over in the form it has.
    if (source.quick_whole_) {
        long long w;
        if (quick_whole(source, r, w)) {
            target->target()->set_whole(w);
            return;
        }
    } else if (source.myCommandType == CommandType::VariableCommand) {
        if (const Skript_AVariable* v = find(r, source)) {
            copy_value(*target->target(), *v->target());
            return;
        }
    } else if (source.op_ == Op::Outward && source.myCommandType == CommandType::CallCommand) {
        // A function's result goes over in the form it has.
        VariablePtr v;
        op_outward(source, r, &v, nullptr, true);
        Skript_AVariable& t = *target->target();
        if (!v) {
            t.text_for_writing().clear();
        } else if (v->refs_ == 1 && !v->myRefVariable && !v->text_due_) {
            t.text_for_writing() = std::move(v->myVarValue);  // nobody else holds it
            t.has_whole_ = v->has_whole_;
            t.whole_ = v->whole_;
        } else {
            copy_value(t, *v->target());
        }
        return;
    }
    set_computed(target, source, r);
}

// SET of any other value. Apart from op_set, so that the frame of the recursion through SET
// stays small.
void Machine::Impl::set_computed(const VariablePtr& target, const C& source, Run& r) {
    std::string text;
    if (source.op_ == Op::Builtin && !source.simple_args_ &&
        source.myCommandType == CommandType::CallCommand) {
        long long w;
        const Result res =
            source.two_calls_ ? two_calls(source, r, w, text) : general_builtin(source, r, w, text);
        if (res == Result::Whole) {
            target->target()->set_whole(w);
            return;
        }
    } else {
        eval_text(source, r, text);
    }
    target->target()->text_for_writing() = std::move(text);
}

void Machine::Impl::op_exec(const C& c, Run& r) {
    if (c.myParameters.empty()) {
        wrong_count(c, r);
        return;
    }
    std::string code;
    {
        ArgScope scope(c.myParameters.size());
        ArgFrame& f = scope.frame();
        eval_args(c, r, f);
        for (const std::string& part : *f.texts) {
            if (code.size() + part.size() > kMaxTextLength) text_too_long("exec");
            code += part;
        }
    }
    exec_code(code, r);
}

// A control command with the wrong number of parameters: they are evaluated, then nothing else
// happens.
void Machine::Impl::wrong_count(const C& c, Run& r) {
    eval_discard(c, r);
    count_error(r, c.upper_);
}

// A DOWHILE statement: the condition, then the block, as long as the condition holds. Each
// further pass is a step of its own, like a command run again, and a pending jump ends the
// repetition.
void Machine::Impl::do_while(const C& c, Run& r, ThreadState& s) {
    const C& condition = *c.myParameters[0];
    while (truth_of(condition, r)) {
        run_block(c, r);
        if (marked(r)) break;
        if (out_of_steps(s.steps_left)) budget_failure();
    }
    r.reexecute = false;
}

Flow Machine::Impl::run_packet(Run& r, size_t start, bool top) {
    ThreadState& s = ts();
    if (static_cast<const char*>(__builtin_frame_address(0)) < s.stack_limit)
        depth_failure("the stack is nearly exhausted");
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
        if (out_of_steps(s.steps_left)) budget_failure();
        if (c.op_ == Op::DoWhile && c.myParameters.size() == 1) {
            do_while(c, r, s);
        } else {
            for (;;) {
                exec(c, r);
                // A DOWHILE among the parameters asks for the command to run again, unless a
                // jump is pending.
                if (!r.reexecute) break;
                r.reexecute = false;
                if (marked(r)) break;
                if (out_of_steps(s.steps_left)) budget_failure();
            }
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
SCRIPT_STEP void Machine::Impl::drive(TopState& s) {
    Activation& act = s.act;
    act.scopes[0].parent = nullptr;
    Run r(&act, act.root, &act.scopes[0], 0);
    if (run_packet(r, 0, true) == Flow::Jumped) follow_jumps(s);
}

void Machine::Impl::follow_jumps(TopState& s) {
    Activation& act = s.act;
    Scope* root_scope = &act.scopes[0];
    std::vector<Frame>& frames = s.frames;
    frames.clear();
    Flow flow = Flow::Jumped;
    for (;;) {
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
        if (frames.empty()) return;
        const size_t depth = frames.size() - 1;
        const Frame f = frames.back();
        Run r(&act, f.packet, f.scope, static_cast<int32_t>(depth));
        flow = run_packet(r, f.start, depth == 0);
    }
}

// ---- analysis --------------------------------------------------------------------------------

class Machine::Analysis {
  public:
    static bool outward_call(const Skript_ACommand& c) {
        return c.myCommandType == CommandType::CallCommand && c.op_ == Op::Outward;
    }
    static bool declares(const Skript_ACommand& c) {
        if (c.myCommandType == CommandType::DeclarationCommand) return true;
        for (const auto& p : c.myParameters)
            if (declares(*p)) return true;
        return false;
    }
    // intern: the names of the tree's variables become shared names (a function body: its text
    // is part of the program, not made at run time).
    static void blocks_of(const Skript_ACommand& c, int32_t& count, bool intern) {
        bool simple = true;
        for (const auto& p : c.myParameters)
            if (p->myCommandType == CommandType::CallCommand ||
                p->myCommandType == CommandType::DeclarationCommand)
                simple = false;
        c.simple_args_ = simple;
        c.whole_ = c.op_ == Op::Builtin ? whole_op_of(c.builtin_) : WholeOp::None;
        const size_t n = c.myParameters.size();
        c.quick_whole_ = simple && c.whole_ != WholeOp::None && n <= kMaxWholeParams &&
                         accepts_count(*c.builtin_, static_cast<int>(n));
        c.two_calls_ = c.whole_ != WholeOp::None && n == 2 && accepts_count(*c.builtin_, 2) &&
                       outward_call(*c.myParameters[0]) && outward_call(*c.myParameters[1]);
        c.host_first_ = c.op_ == Op::Outward && c.upper_ == "TIMER";
        const bool named = c.myCommandType == CommandType::VariableCommand ||
                           c.myCommandType == CommandType::DeclarationCommand;
        c.shared_upper_ = !named   ? nullptr
                          : intern ? shared_name(c.upper_)
                                   : known_shared_name(c.upper_);
        c.lit_whole_ok_ = c.myCommandType != CommandType::CallCommand &&
                          c.myCommandType != CommandType::VariableCommand &&
                          c.myCommandType != CommandType::DeclarationCommand &&
                          base::read_plain_whole(c.myCommand, c.lit_whole_);
        if (c.myCodePacket) packet(*c.myCodePacket, count, false, intern);
        for (const auto& p : c.myParameters) blocks_of(*p, count, intern);
    }
    // Runs nothing that reads or changes a packet run's own state (its flags, its depth, a
    // pending jump) and declares nothing.
    static bool plain(const Skript_ACommand& c) {
        switch (c.myCommandType) {
            case CommandType::DeclarationCommand:
                return false;
            case CommandType::CallCommand:
                switch (c.op_) {
                    case Op::Builtin:
                    case Op::Outward:
                    case Op::Set:
                    case Op::Get:
                    case Op::Paren:
                        break;
                    default:
                        return false;
                }
                for (const auto& p : c.myParameters)
                    if (!plain(*p)) return false;
                return true;
            default:
                return true;
        }
    }
    static void packet(const Skript_ACodePacket& p, int32_t& count, bool is_root, bool intern) {
        bool has = is_root;
        for (const auto& c : p.myCommands) has = has || declares(*c);
        p.slot_ = has ? count++ : -1;
        p.runs_in_place_ = !has && p.myCommands.size() == 1 && plain(*p.myCommands[0]);
        for (const auto& c : p.myCommands) blocks_of(*c, count, intern);
    }
};

void Machine::analyse(const Skript_ACodePacket& root, bool function_body) {
    if (root.analysed_) return;
    int32_t count = 0;
    Analysis::packet(root, count, true, function_body);
    root.slot_count_ = count;
    root.gotos_.reset();
    root.analysed_ = true;
}

// ---- executer state --------------------------------------------------------------------------

TopState* Machine::new_top_state(const Skript_ACodePacket& root, ScriptHost* host) {
    analyse(root);
    TopState* s;
    std::vector<TopState*>& free_tops = ts().free_tops;
    if (!free_tops.empty()) {
        s = free_tops.back();
        free_tops.pop_back();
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
    s->inv.host = nullptr;
    s->inv.pending.clear();
    s->inv.marked_depth = -1;
    s->inv.jump_path = nullptr;
    s->act.root = nullptr;
    s->frames.clear();
    std::vector<TopState*>& free_tops = ts().free_tops;
    if (free_tops.size() < kRetainedTopStates) {
        free_tops.push_back(s);
    } else {
        delete s;
    }
}

VariablePtr Machine::make_reference(const std::string* upper_name, Skript_AVariable* target) {
    VariablePtr v = make_variable(upper_name);
    v->myRefVariable = VariablePtr(target);  // a new variable cannot be part of target's chain
    return v;
}

std::string Machine::top_value(const Skript_FunctionExecuter& e, const std::string& upper_name) {
    if (!e.state_) return std::string();
    for (const VariablePtr& v : e.state_->act.scopes[0].vars)
        if (same_name(v->Get_Name(), upper_name)) return v->Get_Value();
    return std::string();
}

void Machine::add_top_variable(TopState& s, VariablePtr v) {
    Impl::add_variable(s.act.scopes[0], std::move(v), s.inv.host);
}

VariablePtr Machine::find_top_variable(const TopState& s, std::string_view name) {
    const std::string upper = base::upper_trim(name);
    for (const VariablePtr& v : s.act.scopes[0].vars)
        if (same_name(v->Get_Name(), upper)) return v;
    return nullptr;
}

void Machine::Impl::prepare(TopState& s, const Skript_ACodePacket& root, ScriptHost* host) {
    s.inv.host = host;
    if (!root.analysed_ || s.act.root != &root) {
        Machine::analyse(root);
        s.act.root = &root;
    }
    if (s.act.scopes.size() < static_cast<size_t>(root.slot_count_))
        s.act.scopes.resize(static_cast<size_t>(root.slot_count_));
    s.inv.pending.clear();
    s.inv.marked_depth = -1;
}

void Machine::execute(Skript_FunctionExecuter& e) {
    if (!e.myCodePacket) return;
    if (ts().call_depth == 0) Impl::start_invocation(e.myMainInterface);
    CallDepth depth;
    if (e.private_) {
        // A function call's own executer: nobody else can reach it while it runs.
        Impl::prepare(e.state(), *e.myCodePacket, e.myMainInterface);
        Impl::drive(*e.state_);
        return;
    }
    // The run owns the packet and the variables while it lasts, so that a Cancel from inside
    // the run (a host command stopping everything) cannot free them under it.
    std::shared_ptr<const Skript_ACodePacket> packet = e.myCodePacket;
    std::unique_ptr<TopState, TopStateRelease> running = Impl::take_state(e);
    Impl::prepare(*running, *packet, e.myMainInterface);
    Impl::drive(*running);
    if (e.myCodePacket == packet && !e.state_) e.state_ = std::move(running);
}

std::unique_ptr<TopState, TopStateRelease> Machine::Impl::take_state(Skript_FunctionExecuter& e) {
    e.state();
    return std::move(e.state_);
}

}  // namespace script::detail
