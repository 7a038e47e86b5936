#include "script/machine.h"
#include "script/place.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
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
// A call level keeps variables of its own for a function whose body has at most this many
// slots (one bit each in TopState::cells_in_use).
constexpr int32_t kCellSlots = 64;

// A function's result when it is a whole number as the arithmetic built-ins write it and only
// that number is wanted: the call returns true and the caller reads it at once. Kept apart from
// the frames, which deep recursion passes through.
__thread long long t_call_whole = 0;

// Where the result of a call straight to a script function goes: its text into text when
// given; otherwise a variable into var (value_only: its name does not matter), or with whole
// its whole number when it is one. A result text beyond the bound fails, named after checked.
struct CallOut {
    std::string* text = nullptr;
    VariablePtr* var = nullptr;
    bool whole = false;
    bool value_only = false;
    const Node* checked = nullptr;
};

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
    CallOut out;  // of an outward call that goes straight to a script function

    std::string& text(size_t i) { return (*texts)[i]; }
};

struct ThreadState {
    std::vector<std::unique_ptr<ArgFrame>> frames;
    size_t eval_depth = 0;
    int32_t call_depth = 0;
    int64_t step_budget = 0;  // of the running invocation, 0: none
    // For the count of steps taken: what the last invocation was given, and what the earlier
    // ones took.
    int64_t steps_given = INT64_MAX;
    int64_t steps_done = 0;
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
    // The fast paths are taken (set_fast_paths).
    bool fast = true;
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

// The lowest address script frames may reach on this thread; found by the first invocation.
// Plain thread-local: every packet run compares with it.
__thread const char* t_stack_limit = nullptr;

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

// Steps the running invocation may still take; set when the outermost invocation starts. A
// plain thread-local value: every step reaches it.
__thread int64_t t_steps_left = INT64_MAX;

inline bool out_of_steps() {
    return --t_steps_left < 0 || base::interrupt_requested();
}

inline void check_stack() {
    const char* here = static_cast<const char*>(__builtin_frame_address(0));
    if (here < t_stack_limit) depth_failure("the stack is nearly exhausted");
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
        if (t_stack_limit == nullptr) t_stack_limit = find_stack_limit();
        if (s.call_depth >= kMaxCallDepth) depth_failure("more than 3000 nested calls");
        ++s.call_depth;
        if (static_cast<const char*>(__builtin_frame_address(0)) < t_stack_limit)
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
    // texts: the call's parameters are collected as texts (otherwise as variables only).
    SCRIPT_HOT explicit ArgScope(size_t n, bool texts = true) : s_(ts()) {
        const size_t d = ++s_.eval_depth;
        if (d >= s_.frames.size()) grow(d);
        f_ = s_.frames[d].get();
        if (texts) {
            f_->texts = n < ArgFrame::kOwnLists ? &f_->by_count[n] : &f_->others;
            if (f_->texts->size() != n) f_->texts->resize(n);
        }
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

// One run of one packet: the flags its control structures share.
struct Run {
    Run(Activation* a, const Block* b, int32_t d)
        : act(a), inv(a->inv), slots(a->slots.data()), block(b), depth(d) {}
    Activation* act;
    Invocation* inv;     // act->inv
    VariablePtr* slots;  // act->slots, which do not move while the activation runs
    const Block* block;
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

// No position: the scope holds no variable of that name.
constexpr int32_t kNowhere = INT32_MIN;

// Names are short and mostly differ in their first letter: test that before comparing the rest.
inline bool same_name(const std::string& a, const std::string& b) {
    const size_t n = a.size();
    return n == b.size() &&
           (n == 0 || (a[0] == b[0] && (n == 1 || std::memcmp(a.data(), b.data(), n) == 0)));
}

// Fast paths are off on this thread (set_fast_paths).
__thread bool t_general_only = false;
SCRIPT_HOT bool fast() {
    return !t_general_only;
}

// Where a variable of one scope is: its slot (0 and up), or -1 - its position in the extras.
// The variable of that name among those of scope s, by the names the variables have now.
int32_t position_in(const Activation& act, int32_t s, const std::string& upper) {
    const ScopeInfo& info = act.code->scopes[static_cast<size_t>(s)];
    const int32_t end = info.base + static_cast<int32_t>(info.names.size());
    for (int32_t k = info.base; k < end; ++k) {
        const VariablePtr& v = act.slots[static_cast<size_t>(k)];
        if (v && same_name(v->Get_Name(), upper)) return k;
    }
    for (size_t i = 0; i < act.extras.size(); ++i) {
        const auto& e = act.extras[i];
        if (e.first == s && same_name(e.second->Get_Name(), upper))
            return -1 - static_cast<int32_t>(i);
    }
    return kNowhere;
}

VariablePtr& at_position(Activation& act, int32_t pos) {
    return pos >= 0 ? act.slots[static_cast<size_t>(pos)]
                    : act.extras[static_cast<size_t>(-1 - pos)].second;
}

// The variable of that name the activation's block sees, looked up by the variables' names:
// its scopes from the block outwards, then the variables around an EXEC.
Skript_AVariable* find_by_name(Activation* act, const Block* block, const std::string& upper) {
    for (; act != nullptr; block = act->outer_block, act = act->outer) {
        for (const Block* b = block; b != nullptr; b = b->parent) {
            if (b->scope < 0) continue;
            const int32_t pos = position_in(*act, b->scope, upper);
            if (pos != kNowhere) return at_position(*act, pos).get();
        }
    }
    return nullptr;
}

// Adds v to scope s of the activation, with k its slot there (-1: its name has none), in the
// place of one of the same name (with a warning). Returns its position.
int32_t add_variable(Activation& act, int32_t s, int32_t k, VariablePtr v, ScriptHost* h);

}  // namespace

// The evaluator proper; a class so that it may read the variables' private parts.
class Machine::Impl {
  public:
    static Flow run_packet(Run& r, size_t start, bool top);
    static void do_while(const Node& c, Run& r);
    SCRIPT_STEP static void drive(TopState& s);
    static void follow_jumps(TopState& s);
    static void prepare(TopState& s, const Skript_ACodePacket& root, ScriptHost* host);
    static std::unique_ptr<TopState, TopStateRelease> take_state(Skript_FunctionExecuter& e);

    [[gnu::noinline]] static void replaced(ScriptHost* h, const std::string& name) {
        h->RaiseEvent_Error(with_place("warning: old variable " + name + " has been removed"));
    }

  private:
    using N = Node;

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
    // The truth of a condition's text, read as the built-ins read numbers: a number beyond
    // the double range ends the invocation as it does there.
    static bool truth(const std::string& text, const char* op) {
        // The usual truth values, "1" and "0", and any other single digit.
        if (text.size() == 1 && static_cast<unsigned>(text[0] - '0') <= 9) return text[0] != '0';
        const double v = base::read_script_number(text);
        if (!std::isfinite(v)) overflow(op);
        return v != 0;
    }
    [[noreturn, gnu::noinline]] static void overflow(const char* op) {
        throw RuntimeFailure(std::string("overflow on ") + op);
    }
    static const char* condition_name(const N& c) {
        switch (c.op) {
            case Op::ElseIf:
                return "elseif";
            case Op::DoWhile:
                return "dowhile";
            default:
                return "if";
        }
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

    // The variable a name reaches: the first of its slots that holds one.
    SCRIPT_HOT static Skript_AVariable* find(const Run& r, const N& c) {
        if (!t_variables_renamed) {
            if (Skript_AVariable* v = r.slots[c.slot].get()) return v;
            if (c.nmore == 0 && !c.outer) return nullptr;
        }
        return find_further(r, c);
    }
    [[gnu::noinline]] static Skript_AVariable* find_further(const Run& r, const N& c) {
        if (t_variables_renamed) return find_by_name(r.act, r.block, *c.upper);
        for (uint32_t i = 0; i < c.nmore; ++i)
            if (Skript_AVariable* v = r.slots[c.more[i]].get()) return v;
        if (!c.outer) return nullptr;
        return find_by_name(r.act->outer, r.act->outer_block, *c.upper);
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
    SCRIPT_HOT static bool whole_of(const N& p, const Run& r, long long& v) {
        if (p.type != CommandType::VariableCommand) {
            v = p.lit_whole;
            return p.lit_whole_ok;
        }
        const Skript_AVariable* var = find(r, p);
        return var != nullptr && whole_of(*var->target(), v);
    }
    SCRIPT_HOT static bool quick(const N& c) { return c.quick_whole && fast(); }
    // A call with quick_whole set, computed on whole numbers; false when a parameter or the
    // result is not one, and the built-in must take the call.
    SCRIPT_HOT static bool quick_whole(const N& c, const Run& r, long long& out) {
        // Two parameters, the common case, without the general loop.
        if (c.nparams == 2) {
            long long a, b;
            return whole_of(c.params[0], r, a) && whole_of(c.params[1], r, b) &&
                   whole_compute2(c.whole, a, b, out);
        }
        return quick_whole_n(c, r, out);
    }
    static bool quick_whole_n(const N& c, const Run& r, long long& out) {
        const size_t n = c.nparams;
        long long v[kMaxWholeParams];
        for (size_t i = 0; i < n; ++i)
            if (!whole_of(c.params[i], r, v[i])) return false;
        return whole_compute(c.whole, v, n, out);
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
    SCRIPT_HOT static bool truth_of(const N& p, Run& r, const char* op) {
        long long w = 0;
        if (quick(p) && quick_whole(p, r, w)) return w != 0;
        return truth_of_any(p, r, op);
    }
    [[gnu::noinline]] static bool truth_of_any(const N& p, Run& r, const char* op) {
        if (p.type == CommandType::VariableCommand) {
            if (const Skript_AVariable* v = find(r, p)) {
                const Skript_AVariable& t = *v->target();
                return t.has_whole_ ? t.whole_ != 0 : truth(t.myVarValue, op);
            }
        }
        std::string text;
        eval_text(p, r, text);
        return truth(text, op);
    }

    static void not_found(const Run& r, const N& c) {
        if (ScriptHost* h = host(r))
            h->RaiseEvent_Error(with_place("variable " + *c.text + " not found"));
    }
    static VariablePtr declare(Run& r, const N& c) {
        VariablePtr v(new Skript_AVariable);
        if (c.shared_upper != nullptr)
            v->share_name(c.shared_upper);
        else
            v->own_name() = *c.upper;
        add_variable(*r.act, r.block->scope, c.slot, v, host(r));
        return v;
    }

    // A statement: run it, its result is not used.
    SCRIPT_STEP static void exec(const N& c, Run& r) {
        t_running_statement = c.src;  // named by the messages of its run
        switch (c.type) {
            case CommandType::CallCommand:
                // Only a built-in needs a place for the text it makes.
                call(c, r, nullptr, c.op == Op::Builtin ? &ts().discard : nullptr);
                break;
            case CommandType::VariableCommand:
                if (find(r, c) == nullptr) not_found(r, c);
                break;
            case CommandType::DeclarationCommand:
                declare(r, c);
                break;
            default:
                break;  // a literal or goto point does nothing when it is run
        }
    }

    // A command's value as a variable; never nothing.
    static VariablePtr eval_var(const N& c, Run& r) {
        switch (c.type) {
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
                return temp("TEMP_STRING", *c.text);
            case CommandType::GotoPointCommand:
                return temp("TEMP_GOTOPOINT", *c.text);
            case CommandType::NumberCommand:
                break;
        }
        return temp("TEMP_NUMBER", *c.text);
    }

    // Parameter i of a call whose operation needs texts only.
    static void eval_arg(const N& c, Run& r, ArgFrame& f, size_t i) {
        if (c.type == CommandType::CallCommand)
            call(c, r, &f.vars[i], &f.text(i));
        else
            eval_plain_arg(c, r, f, i);
    }
    static void eval_plain_arg(const N& c, Run& r, ArgFrame& f, size_t i) {
        switch (c.type) {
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
                f.text(i).assign(*c.text);
                return;
        }
    }
    // The text of a parameter after which nothing else is evaluated, read at once.
    static void eval_text(const N& c, Run& r, std::string& out) {
        switch (c.type) {
            case CommandType::CallCommand: {
                // The common case, a built-in of names and literals, goes straight there.
                if (c.op == Op::Builtin && c.simple_args && fast() && quick_text(c, r, out)) return;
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
                out = *c.text;
                return;
        }
    }
    static void eval_args(const N& c, Run& r, ArgFrame& f) {
        const size_t n = c.nparams;
        if (c.simple_args) {
            for (size_t i = 0; i < n; ++i) {
                const N& p = c.params[i];
                if (p.type != CommandType::VariableCommand) {
                    f.text(i).assign(*p.text);
                } else if (const Skript_AVariable* v = find(r, p)) {
                    f.text(i).assign(v->Get_Value());
                } else {
                    not_found(r, p);
                    f.text(i).clear();
                }
            }
            return;
        }
        for (size_t i = 0; i < n; ++i) eval_arg(c.params[i], r, f, i);
        for (size_t i = 0; i < n; ++i) {
            if (f.vars[i]) {
                f.text(i) = f.vars[i]->Get_Value();
                f.vars[i].reset();
            }
        }
    }
    // Parameters of a call that fails its count check: evaluated all the same.
    static void eval_discard(const N& c, Run& r) {
        for (uint32_t i = 0; i < c.nparams; ++i) exec(c.params[i], r);
    }

    SCRIPT_STEP static void run_block(const N& c, Run& r) {
        const Block* b = c.block;
        if (b == nullptr) return;
        if (b->in_place && fast()) {
            // Its command neither reads nor changes the run's flags, requests no jump and
            // declares nothing: the step is counted as its own run would count it.
            if (out_of_steps()) budget_failure();
            exec(b->cmds[0], r);
            return;
        }
        run_inner(*b, r);
    }
    // A block's own packet run; apart, so that its state is not kept in the frames of the
    // operations that run blocks.
    [[gnu::noinline]] static void run_inner(const Block& b, Run& r) {
        Run inner{r.act, &b, r.depth + 1};
        run_packet(inner, 0, false);
    }

    static void request_jump(Run& r, const std::string& target, const std::vector<GotoStep>* path) {
        Invocation& inv = *r.inv;
        inv.pending = base::upper_trim(target);
        inv.pending_path = path;
        inv.marked_depth = inv.pending.empty() ? -1 : r.depth;
    }
    static void request_fixed_jump(Run& r, const N& c) {
        Invocation& inv = *r.inv;
        inv.pending = *c.jump_name;
        inv.pending_path = c.jump_path;
        inv.marked_depth = inv.pending.empty() ? -1 : r.depth;
    }

    // The top packet carries out a pending jump: true when the goto point was found (the
    // continuation is in jump_path); otherwise reports it and the packet goes on.
    static bool take_jump(Run& r) {
        Invocation& inv = *r.inv;
        const std::vector<GotoStep>* path = inv.pending_path;
        if (path == nullptr) {
            const auto& gotos = r.act->code->gotos;
            auto it = gotos.find(inv.pending);
            if (it != gotos.end()) path = &it->second;
        }
        if (path != nullptr) {
            inv.jump_path = path;
        } else {
            error(r, "goto-point " + inv.pending + " not found");
        }
        inv.pending.clear();
        inv.pending_path = nullptr;
        inv.marked_depth = -1;
        return path != nullptr;
    }

    static void exec_code(const std::string& code, Run& r) {
        CallDepth depth;
        auto packet = std::make_unique<Skript_ACodePacket>();
        packet->Load_ByString(code, host(r));
        std::shared_ptr<const Compiled> compiled = Machine::compile(*packet, false, true);
        Activation sub;
        sub.code = compiled.get();
        sub.inv = r.inv;
        sub.slots.resize(static_cast<size_t>(compiled->slot_count));
        sub.outer = r.act;
        sub.outer_block = r.block;
        Run inner{&sub, compiled->root, r.depth + 1};
        run_packet(inner, 0, false);
    }

    // A call: its parameters, then its operation. What it yields goes to the out-parameters:
    // an operation that makes a new text writes it to text_out when given (otherwise into a new
    // variable in var_out); one that yields a variable puts it into var_out when given. Both
    // stay empty when the call yields nothing; with neither given the result is dropped.
    SCRIPT_STEP static void call(const N& c, Run& r, VariablePtr* var_out, std::string* text_out);
    static void op_builtin(const N& c, Run& r, VariablePtr* var_out, std::string* text_out);
    static bool quick_builtin(const N& c, Run& r, std::string& out);
    static bool quick_text(const N& c, Run& r, std::string& out) {
        long long w = 0;
        if (c.quick_whole && quick_whole(c, r, w)) {
            base::write_int(w, out);
            return true;
        }
        return quick_builtin(c, r, out);
    }
    enum class Result { None, Whole, Text };
    static Result general_builtin(const N& c, Run& r, long long& w, std::string& text);
    static bool eval_args_whole(const N& c, Run& r, ArgFrame& f, long long& w);
    static bool value_of(const N& p, Run& r, VariablePtr& v, long long& w);
    static Result two_values(const N& c, Run& r, long long& w, std::string& text);
    [[gnu::noinline]] static void two_texts(const N& c, const VariablePtr& a, bool a_whole,
                                            long long x, const VariablePtr& b, bool b_whole,
                                            long long y, std::string& text);
    // want_whole: with var_out, a result that is a whole number as the arithmetic built-ins
    // write it goes into t_call_whole instead of into a variable; true when it did.
    static bool op_outward(const N& c, Run& r, VariablePtr* var_out, std::string* text_out,
                           bool value_only = false, bool want_whole = false);
    static void make_whole_variables(VariablePtr* vars, const long long* wholes, size_t n,
                                     uint64_t mask, const N* params);
    static void take_text(const N& c, std::string&& result, VariablePtr* var_out,
                          std::string* text_out);

    [[gnu::noinline]] static void call_host(const N& c, ScriptHost* h, ArgFrame& f, size_t n,
                                            uint64_t unnamed, VariablePtr* var_out,
                                            std::string* text_out);
    // value_only: the variable in var_out is only read, its name does not matter.
    [[gnu::noinline]] static bool call_direct(const N& c, ArgFrame& f, size_t n, uint64_t unnamed);
    static const std::shared_ptr<const Skript_ACodePacket>& empty_body();

  public:
    struct CallFrame;
    // Runs f's body with formal parameter i standing for args[i], or holding wholes[i] for bit
    // i of wholes_mask. own_values: the variables were made by the evaluator for this call and
    // are dropped afterwards. The result goes where out says, or without out into text_out
    // when given, otherwise var_out; true when it went into t_call_whole.
    static bool run_function(const Skript_AFunction& f, const VariablePtr* args,
                             const long long* wholes, uint64_t wholes_mask, bool own_values,
                             std::string* text_out, VariablePtr* var_out,
                             const CallOut* out = nullptr);
    // The value of the variable at position result of the call state s, for its caller. out:
    // where it goes; none: into text_out when given, otherwise var_out.
    static bool deliver(TopState& s, int32_t result, const CallOut* out, std::string* text_out,
                        VariablePtr* var_out);
    static void start_invocation(ScriptHost* h);
    static void bind(const Skript_AFunction& f, const Compiled& code);
    // Puts the formal parameters and the result variable of a call into its top list; the
    // result's position.
    SCRIPT_HOT static int32_t bind_call(const Skript_AFunction& f, TopState& s,
                                        const VariablePtr* args, const long long* wholes,
                                        uint64_t wholes_mask, bool own_values, ScriptHost* h);
    static Skript_AVariable& take_cell(TopState& s, int32_t k);
    static void release_cells(TopState& s);

  private:
    static void op_yield(const N& c, Run& r, VariablePtr* var_out);
    static void op_branch(const N& c, Run& r);
    static bool decide(const N& c, Run& r);
    static bool decide_case(const N& c, Run& r);
    SCRIPT_HOT static uint64_t collect(const N& c, Run& r, VariablePtr* vars, long long* wholes,
                                       size_t nwholes);
    static VariablePtr returndata(std::string&& text);
    static void op_set(const N& c, Run& r);
    static void op_set_any(const N& c, Run& r);
    static bool append_in_place(const N& c, Run& r);
    [[gnu::noinline]] static void set_computed(const VariablePtr& target, const N& source, Run& r);
    [[gnu::noinline]] static void set_from_call(Skript_AVariable& target, const N& source, Run& r);
    static void op_exec(const N& c, Run& r);
    static void wrong_count(const N& c, Run& r);
};

namespace {
int32_t add_variable(Activation& act, int32_t s, int32_t k, VariablePtr v, ScriptHost* h) {
    int32_t at;
    if (!t_variables_renamed && k >= 0) {
        at = act.slots[static_cast<size_t>(k)] ? k : kNowhere;  // the slot holds the name
    } else {
        at = position_in(act, s, v->Get_Name());
    }
    if (at != kNowhere) {
        if (h != nullptr) Machine::Impl::replaced(h, v->Get_Name());
        at_position(act, at) = std::move(v);
        return at;
    }
    if (k >= 0 && !act.slots[static_cast<size_t>(k)]) {
        act.slots[static_cast<size_t>(k)] = std::move(v);
        return k;
    }
    act.extras.emplace_back(s, std::move(v));
    return -1 - static_cast<int32_t>(act.extras.size() - 1);
}
}  // namespace

// Each kind of operation has a function of its own, so that the frame of the recursion
// through nested calls and blocks holds only what that operation needs.
SCRIPT_STEP void Machine::Impl::call(const N& c, Run& r, VariablePtr* var_out,
                                     std::string* text_out) {
    if (text_out != nullptr) text_out->clear();
    switch (c.op) {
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
            if (c.nparams == 3) {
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

void Machine::Impl::op_builtin(const N& c, Run& r, VariablePtr* var_out, std::string* text_out) {
    if (c.simple_args && fast()) {
        if (text_out != nullptr) {
            if (quick_text(c, r, *text_out)) return;
        } else {
            VariablePtr v(new Skript_AVariable);
            long long w = 0;
            bool done = c.quick_whole && quick_whole(c, r, w);
            if (done)
                v->set_whole(w);
            else
                done = quick_builtin(c, r, v->myVarValue);
            if (done) {
                v->share_name(c.result_name);
                if (var_out != nullptr) *var_out = std::move(v);
                return;
            }
        }
    }
    if (text_out != nullptr) {
        long long w = 0;
        if (general_builtin(c, r, w, *text_out) == Result::Whole) base::write_int(w, *text_out);
        return;
    }
    VariablePtr v(new Skript_AVariable);
    long long w = 0;
    switch (general_builtin(c, r, w, v->myVarValue)) {
        case Result::None:
            return;
        case Result::Whole:
            v->set_whole(w);
            break;
        case Result::Text:
            break;
    }
    v->share_name(c.result_name);
    if (var_out != nullptr) *var_out = std::move(v);
}

// A built-in whose parameters are evaluated one after the other: the general way. text is
// empty on entry and takes the result when it is a text.
Machine::Impl::Result Machine::Impl::general_builtin(const N& c, Run& r, long long& w,
                                                     std::string& text) {
    const Builtin& b = *c.builtin;
    const size_t n = c.nparams;
    if (n == 2 && c.whole != WholeOp::None && fast() && accepts_count(b, 2))
        return two_values(c, r, w, text);
    ArgScope scope(n);
    ArgFrame& f = scope.frame();
    if (!accepts_count(b, static_cast<int>(n))) {
        eval_args(c, r, f);
        count_error(r, *c.upper);
        return Result::None;
    }
    if (c.whole != WholeOp::None && n <= kMaxWholeParams && fast()) {
        if (eval_args_whole(c, r, f, w)) return Result::Whole;
    } else {
        eval_args(c, r, f);
    }
    b.fn(*f.texts, text);
    return Result::Text;
}

// One of two parameters of a built-in with a whole-number form, evaluated: true when it is a
// whole number known at once (in w: a literal or a step), otherwise its variable is in v and is
// read once both have been evaluated.
bool Machine::Impl::value_of(const N& p, Run& r, VariablePtr& v, long long& w) {
    if (p.lit_whole_ok) {
        w = p.lit_whole;
        return true;
    }
    if (p.quick_whole && quick_whole(p, r, w)) return true;
    if (p.type == CommandType::CallCommand && p.op == Op::Outward) {
        // What a function returns comes as its whole number, or as its variable.
        if (op_outward(p, r, &v, nullptr, true, true)) {
            w = t_call_whole;
            return true;
        }
        if (!v) v = temp("TEMP_ERROR");
        return false;
    }
    v = eval_var(p, r);
    return false;
}

// A built-in with a whole-number form and two parameters, without an argument frame: both are
// evaluated in order, then read; on whole numbers the result is one too, otherwise the
// built-in takes their texts.
Machine::Impl::Result Machine::Impl::two_values(const N& c, Run& r, long long& w,
                                                std::string& text) {
    VariablePtr a, b;
    long long x = 0, y = 0;
    const bool a_whole = value_of(c.params[0], r, a, x);
    const bool b_whole = value_of(c.params[1], r, b, y);
    if ((a_whole || whole_of(*a->target(), x)) && (b_whole || whole_of(*b->target(), y)) &&
        whole_compute2(c.whole, x, y, w))
        return Result::Whole;
    two_texts(c, a, a_whole, x, b, b_whole, y, text);
    return Result::Text;
}

void Machine::Impl::two_texts(const N& c, const VariablePtr& a, bool a_whole, long long x,
                              const VariablePtr& b, bool b_whole, long long y, std::string& text) {
    std::vector<std::string>& list = ts().quick[2];
    if (list.size() != 2) list.resize(2);
    const N* params = c.params;
    const VariablePtr* vars[2] = {&a, &b};
    const bool known[2] = {a_whole, b_whole};
    const long long values[2] = {x, y};
    for (size_t i = 0; i < 2; ++i) {
        if (!known[i])
            list[i] = (*vars[i])->Get_Value();
        else if (params[i].lit_whole_ok)
            list[i] = *params[i].text;
        else
            base::write_int(values[i], list[i]);
    }
    text.clear();
    c.builtin->fn(list, text);
}

// The parameters of a built-in with a whole-number form, kept as whole numbers where they are
// ones; true when the result is one too (in w). Otherwise every parameter has been written
// into the frame's texts as eval_args writes them, for the built-in.
bool Machine::Impl::eval_args_whole(const N& c, Run& r, ArgFrame& f, long long& w) {
    const size_t n = c.nparams;
    for (size_t i = 0; i < n; ++i) {
        const N& p = c.params[i];
        f.known[i] = ArgFrame::kByText;
        switch (p.type) {
            case CommandType::CallCommand:
                if (p.quick_whole && quick_whole(p, r, f.wholes[i])) {
                    f.known[i] = ArgFrame::kComputed;
                } else if (p.op == Op::Builtin && !p.simple_args) {
                    f.text(i).clear();
                    if (general_builtin(p, r, f.wholes[i], f.text(i)) == Result::Whole)
                        f.known[i] = ArgFrame::kComputed;
                } else if (p.op == Op::Outward) {
                    // What a function returns comes as its variable, whole number kept.
                    f.text(i).clear();
                    if (op_outward(p, r, &f.vars[i], nullptr, true, true)) {
                        f.wholes[i] = t_call_whole;
                        f.known[i] = ArgFrame::kComputed;
                    }
                } else {
                    call(p, r, &f.vars[i], &f.text(i));
                }
                break;
            case CommandType::VariableCommand:
            case CommandType::DeclarationCommand:
                eval_plain_arg(p, r, f, i);
                break;
            default:
                if (p.lit_whole_ok) {
                    f.wholes[i] = p.lit_whole;
                    f.known[i] = ArgFrame::kLiteral;
                } else {
                    f.text(i).assign(*p.text);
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
    if (all && whole_compute(c.whole, v, n, w)) return true;
    for (size_t i = 0; i < n; ++i) {
        if (f.known[i] == ArgFrame::kComputed) {
            base::write_int(f.wholes[i], f.text(i));
        } else if (f.known[i] == ArgFrame::kLiteral) {
            f.text(i).assign(*c.params[i].text);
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
bool Machine::Impl::quick_builtin(const N& c, Run& r, std::string& out) {
    const size_t n = c.nparams;
    if (n >= ArgFrame::kOwnLists || !accepts_count(*c.builtin, static_cast<int>(n))) return false;
    const std::string* values[ArgFrame::kOwnLists];
    for (size_t i = 0; i < n; ++i) {
        const N& p = c.params[i];
        if (p.type == CommandType::VariableCommand) {
            const Skript_AVariable* v = find(r, p);
            if (v == nullptr) return false;
            values[i] = &v->Get_Value();
        } else {
            values[i] = p.text;
        }
    }
    std::vector<std::string>& list = ts().quick[n];
    if (list.size() != n) list.resize(n);
    for (size_t i = 0; i < n; ++i) list[i] = *values[i];
    out.clear();
    c.builtin->fn(list, out);
    return true;
}

bool Machine::Impl::op_outward(const N& c, Run& r, VariablePtr* var_out, std::string* text_out,
                               bool value_only, bool want_whole) {
    // The frame, not the stack, holds the parameters: deep recursion passes through here.
    const size_t n = c.nparams;
    ArgScope scope(n, false);
    ArgFrame& f = scope.frame();
    const uint64_t unnamed = collect(c, r, f.vars.data(), f.wholes, kMaxWholeParams);
    ScriptHost* h = host(r);
    // A script function of the host's is called straight away; the name is looked up only once
    // for each state of the host's function list. TIMER goes to the host first.
    const uint64_t mark = h != nullptr ? h->function_mark() : 0;
    if (mark != 0 && !c.host_first && fast()) {
        if (c.call_mark != mark) {
            c.call_target = h->find_function(*c.upper, static_cast<int32_t>(n));
            c.call_mark = h->function_mark();
        }
        if (c.call_target != nullptr) {
            f.out.text = text_out;
            f.out.var = var_out;
            f.out.whole = want_whole;
            f.out.value_only = value_only;
            f.out.checked = &c;
            return call_direct(c, f, n, unnamed);
        }
    }
    call_host(c, h, f, n, unnamed, var_out, text_out);
    return false;
}

// The variables of whole-number parameters that collect left as numbers (bit i of mask for
// entry i), named as the built-ins name their results (params), or left without a name.
void Machine::Impl::make_whole_variables(VariablePtr* vars, const long long* wholes, size_t n,
                                         uint64_t mask, const N* params) {
    for (size_t i = 0; i < n && i < 64; ++i) {
        if ((mask >> i & 1) == 0) continue;
        vars[i] = VariablePtr(new Skript_AVariable);
        if (params != nullptr) vars[i]->share_name(params[i].result_name);
        vars[i]->set_whole(wholes[i]);
    }
}

void Machine::Impl::call_host(const N& c, ScriptHost* h, ArgFrame& f, size_t n, uint64_t unnamed,
                              VariablePtr* var_out, std::string* text_out) {
    make_whole_variables(f.vars.data(), f.wholes, n, unnamed, c.params);
    Skript_Parameter& list = f.list;
    list.reserve(n);
    for (size_t i = 0; i < n; ++i) list.Add_Parameter(std::move(f.vars[i]));
    std::string result = h != nullptr ? h->Execute_Command(*c.text, list) : std::string();
    take_text(c, std::move(result), var_out, text_out);
}

// What the host returned for an outward call, passed on.
void Machine::Impl::take_text(const N& c, std::string&& result, VariablePtr* var_out,
                              std::string* text_out) {
    if (result.size() > kMaxTextLength) text_too_long(base::to_lower(*c.upper).c_str());
    if (text_out != nullptr)
        *text_out = std::move(result);
    else if (var_out != nullptr)
        *var_out = returndata(std::move(result));
}

// The function call_target holds, called by the evaluator itself; its result is passed on as
// op_outward passes on what the host returns.
bool Machine::Impl::call_direct(const N& c, ArgFrame& f, size_t n, uint64_t unnamed) {
    Skript_AFunction& fn = **c.call_target;
    VariablePtr* vars = f.vars.data();
    if (fn.Get_ParameterCount() != static_cast<int32_t>(n)) {
        // Its parameters were changed after it was added: reported as the program reports it.
        make_whole_variables(vars, f.wholes, n, unnamed, nullptr);
        Skript_Parameter list;
        for (size_t i = 0; i < n; ++i) list.Add_Parameter(std::move(vars[i]));
        take_text(c, fn.Execute_Function(list), f.out.var, f.out.text);
        return false;
    }
    // Preparing a call that reports a replaced variable may reach code outside, which may let
    // go of the function: then the call holds it itself.
    std::shared_ptr<Skript_AFunction> hold;
    if (!fn.names_distinct_) hold = *c.call_target;
    return run_function(fn, vars, f.wholes, unnamed, true, nullptr, nullptr, &f.out);
}

// The value of a function's result variable, as its text, its whole number or a variable.
SCRIPT_HOT bool Machine::Impl::deliver(TopState& s, int32_t result, const CallOut* out,
                                       std::string* text_out, VariablePtr* var_out) {
    VariablePtr& rv = at_position(s.act, result);
    Skript_AVariable* t = rv ? rv->target() : nullptr;
    // A variable of the call level, which it keeps; own: nobody but the call holds it.
    const bool cell =
        result >= 0 && t != nullptr && t == s.cells[static_cast<size_t>(result)].get();
    const bool own = t != nullptr && t == rv.get() && t->refs_ == (cell ? 2u : 1u);
    bool whole = false;
    bool value_only = false;
    if (out != nullptr) {
        text_out = out->text;
        var_out = out->var;
        whole = out->whole;
        value_only = out->value_only;
        if (t != nullptr && !t->text_due_ && t->myVarValue.size() > kMaxTextLength)
            text_too_long(base::to_lower(*out->checked->upper).c_str());
    }
    if (text_out != nullptr) {
        if (t == nullptr)
            text_out->clear();
        else if (t->text_due_)
            base::write_int(t->whole_, *text_out);
        else if (own)
            *text_out = std::move(t->myVarValue);  // nobody else holds it
        else
            *text_out = t->Get_Value();
        return false;
    }
    if (var_out == nullptr) return false;
    if (whole && t != nullptr && t->text_due_) {
        t_call_whole = t->whole_;
        return true;
    }
    if (own && !cell) {
        // Nobody else holds the result variable: it becomes the new variable itself, named as
        // such unless only its value is wanted.
        if (!value_only) rv->share_name(returndata_name());
        *var_out = std::move(rv);
        return false;
    }
    VariablePtr v = temp("RETURNDATA");
    if (own && !t->text_due_) {
        v->text_for_writing() = std::move(t->myVarValue);
        v->has_whole_ = t->has_whole_;
        v->whole_ = t->whole_;
    } else if (t != nullptr) {
        copy_value(*v, *t);
    }
    *var_out = std::move(v);
    return false;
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

// Where a function's formal parameters and result go in the slots of its body's compiled form.
void Machine::Impl::bind(const Skript_AFunction& f, const Compiled& code) {
    f.formal_slots_.clear();
    for (const std::string& name : f.upper_names_) f.formal_slots_.push_back(code.root_slot(name));
    f.result_slot_ = code.root_slot(f.myFunctionName);
    f.bound_serial_ = code.serial;
}

// The state of one function call: the state of its nesting level, prepared for the body. Each
// call has an executer of its own as far as the instance counts go.
struct Machine::Impl::CallFrame {
    SCRIPT_HOT CallFrame(const Skript_ACodePacket& root, ScriptHost* host) : t(ts()) {
        const size_t level = static_cast<size_t>(t.calls);
        s = level < t.call_states.size() ? t.call_states[level].get() : add_call_state(t);
        const Compiled& code = Machine::compiled(root, true);
        s->inv.host = host;
        s->act.code = &code;
        s->root = &root;
        used = static_cast<size_t>(code.slot_count);
        if (s->act.slots.size() < used) {
            s->act.slots.resize(used);
            s->cells.resize(used);
        }
        ++t.calls;
    }
    SCRIPT_HOT ~CallFrame() {
        // The variables end with the call; what a jump left is reset for the level's next call.
        VariablePtr* slots = s->act.slots.data();
        for (size_t i = 0; i < used; ++i) slots[i].reset();
        if (!s->act.extras.empty()) s->act.extras.clear();
        if (s->cells_in_use != 0) release_cells(*s);
        Invocation& inv = s->inv;
        if (!inv.pending.empty()) inv.pending.clear();
        inv.pending_path = nullptr;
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

SCRIPT_STEP bool Machine::Impl::run_function(const Skript_AFunction& f, const VariablePtr* args,
                                             const long long* wholes, uint64_t wholes_mask,
                                             bool own_values, std::string* text_out,
                                             VariablePtr* var_out, const CallOut* out) {
    // The body may let go of this function while it runs (a host command unloading every
    // function): nothing of the function is touched once the body runs, and the body stays
    // until nothing runs any more.
    diag::ClassCreated("Skript_FunctionExecuter");
    const Skript_ACodePacket* body = f.myFunctionCode ? f.myFunctionCode.get() : empty_body().get();
    ScriptHost* h = f.myMainInterface;
    CallFrame frame(*body, h);
    TopState& s = *frame.s;
    Activation& act = s.act;
    if (f.bound_serial_ != act.code->serial) bind(f, *act.code);
    const int32_t result = bind_call(f, s, args, wholes, wholes_mask, own_values, h);
    if (frame.t.call_depth == 0) start_invocation(h);
    {
        CallDepth depth;
        drive(s);
    }
    return deliver(s, result, out, text_out, var_out);
}

// A variable of the call level for slot k, taken for the running call.
SCRIPT_HOT Skript_AVariable& Machine::Impl::take_cell(TopState& s, int32_t k) {
    VariablePtr& c = s.cells[static_cast<size_t>(k)];
    if (!c)
        c = VariablePtr(new Skript_AVariable);
    else
        diag::ClassCreated("Skript_AVariable");  // counted as a new variable
    s.cells_in_use |= uint64_t{1} << k;
    return *c;
}

// The running call has ended and its slots are empty: each of its level's variables that
// nobody else holds is emptied for the next call; one still held is left to its holders.
SCRIPT_HOT void Machine::Impl::release_cells(TopState& s) {
    for (uint64_t m = s.cells_in_use; m != 0; m &= m - 1) {
        VariablePtr& c = s.cells[static_cast<size_t>(__builtin_ctzll(m))];
        Skript_AVariable& v = *c;
        if (v.refs_ != 1) {
            c.reset();
            continue;
        }
        if (v.myRefVariable) v.release_chain();
        v.has_whole_ = false;
        v.text_due_ = false;
        if (!v.myVarValue.empty()) {
            if (v.myVarValue.capacity() > kRetainedTextCapacity)
                std::string().swap(v.myVarValue);
            else
                v.myVarValue.clear();
        }
        diag::ClassDestroyed("Skript_AVariable");  // counted as gone, as any other
    }
    s.cells_in_use = 0;
}

TopState::~TopState() {
    // A level's variable between calls is counted as gone already; its end counts it again.
    for (const VariablePtr& c : cells)
        if (c) diag::ClassCreated("Skript_AVariable");
}

SCRIPT_HOT int32_t Machine::Impl::bind_call(const Skript_AFunction& f, TopState& s,
                                            const VariablePtr* args, const long long* wholes,
                                            uint64_t wholes_mask, bool own_values, ScriptHost* h) {
    Activation& act = s.act;
    const size_t n = f.upper_names_.size();
    const bool distinct = f.names_distinct_ && !t_variables_renamed;
    // The fast way puts the values into the level's own variables.
    const bool cells = distinct && fast() && act.code->slot_count <= kCellSlots;
    for (size_t i = 0; i < n; ++i) {
        const bool whole = i < 64 && (wholes_mask >> i & 1) != 0;
        const int32_t k = f.formal_slots_[i];
        if (cells && k >= 0) {
            Skript_AVariable& cell = take_cell(s, k);
            cell.share_name(f.shared_names_[i]);
            if (whole) {
                cell.set_whole(wholes[i]);
            } else {
                Skript_AVariable& actual = *args[i];
                if (own_values && actual.refs_ == 1 && !actual.myRefVariable) {
                    // Nobody else holds the value: it moves over.
                    if (actual.text_due_) {
                        cell.set_whole(actual.whole_);
                    } else {
                        cell.text_for_writing() = std::move(actual.myVarValue);
                        cell.has_whole_ = actual.has_whole_;
                        cell.whole_ = actual.whole_;
                    }
                } else {
                    // Nobody else holds the cell, so it is part of no chain.
                    cell.myRefVariable = VariablePtr(actual.target());
                }
            }
            act.slots[static_cast<size_t>(k)] = VariablePtr(&cell);
            continue;
        }
        // A formal parameter refers straight to the variable that holds the value, so
        // recursion passing a parameter on never builds up a chain. A value the evaluator made
        // for the call alone (a literal, a result) is nobody else's: the formal parameter is
        // that variable.
        VariablePtr formal;
        if (whole) {
            formal = make_variable(f.shared_names_[i]);
            formal->set_whole(wholes[i]);
        } else if (own_values && args[i]->refs_ == 1 && !args[i]->myRefVariable) {
            args[i]->share_name(f.shared_names_[i]);
            formal = args[i];
        } else {
            formal = make_reference(f.shared_names_[i], args[i]->target());
        }
        if (distinct && k >= 0) {
            // Distinct names in empty slots: nothing is replaced, nothing reported.
            act.slots[static_cast<size_t>(k)] = std::move(formal);
        } else {
            add_variable(act, 0, k, std::move(formal), h);
        }
    }
    // The result variable keeps its place: a declaration of its name replaces it there, and
    // nothing takes a variable out of the list while the call runs.
    int32_t result = f.result_slot_;
    if (cells && result >= 0) {
        Skript_AVariable& cell = take_cell(s, result);
        cell.share_name(f.shared_function_name_);
        act.slots[static_cast<size_t>(result)] = VariablePtr(&cell);
    } else if (distinct && result >= 0) {
        act.slots[static_cast<size_t>(result)] = make_variable(f.shared_function_name_);
    } else {
        result = add_variable(act, 0, result, make_variable(f.shared_function_name_), h);
    }
    return result;
}

// An invocation from outside: it gets the host's whole budget; nested calls share it.
void Machine::Impl::start_invocation(ScriptHost* h) {
    const int64_t budget = h != nullptr ? h->step_budget() : 0;
    ts().steps_done += ts().steps_given - t_steps_left;
    ++metrics::gameserver.invocations;
    ts().step_budget = budget > 0 ? budget : 0;
    t_steps_left = budget > 0 ? budget : INT64_MAX;
    ts().steps_given = t_steps_left;
}

int64_t steps_taken() {
    return ts().steps_done + (ts().steps_given - t_steps_left);
}

void set_fast_paths(bool on) {
    t_general_only = !on;
}

bool fast_paths() {
    return fast();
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
    Impl::run_function(f, list.data(), nullptr, 0, false, text_out, var_out);
}

VariablePtr Machine::Impl::returndata(std::string&& text) {
    VariablePtr v = temp("RETURNDATA");
    v->myVarValue = std::move(text);
    return v;
}

// The parameters of an outward call, as the variables they yield, into vars. The result of a
// whole-number step among the first nwholes is left as its number in wholes (bit i of the
// result for entry i): a script function's call puts it into its formal parameter, anything
// else makes it a variable (make_whole_variables).
SCRIPT_HOT uint64_t Machine::Impl::collect(const N& c, Run& r, VariablePtr* vars, long long* wholes,
                                           size_t nwholes) {
    uint64_t unnamed = 0;
    const bool fast_ways = fast();
    for (size_t i = 0; i < c.nparams; ++i) {
        const N& p = c.params[i];
        if (i < nwholes && fast_ways && p.quick_whole && quick_whole(p, r, wholes[i])) {
            unnamed |= uint64_t{1} << i;
        } else {
            vars[i] = eval_var(p, r);
        }
    }
    return unnamed;
}

// The operations that yield a variable: IF with three parameters (the second or the third
// parameter's variable), the bare parenthesis (its one parameter's variable) and GET (a copy).
void Machine::Impl::op_yield(const N& c, Run& r, VariablePtr* var_out) {
    const size_t n = c.nparams;
    if (c.op == Op::If) {
        VariablePtr a = eval_var(c.params[0], r);
        VariablePtr yes = eval_var(c.params[1], r);
        VariablePtr no = eval_var(c.params[2], r);
        const bool which = truth(a->Get_Value(), "if");
        if (var_out != nullptr) *var_out = which ? yes : no;
    } else if (n != 1) {
        eval_discard(c, r);
        if (c.op == Op::Get)
            count_error(r, *c.upper);
        else if (n != 0)
            count_error(r, "()");
    } else if (c.op == Op::Get) {
        VariablePtr v = eval_var(c.params[0], r);
        if (var_out != nullptr) *var_out = v->Get_CopyOf();
    } else if (var_out != nullptr) {
        *var_out = eval_var(c.params[0], r);
    } else {
        exec(c.params[0], r);
    }
}

// The control structures that test or store their parameters' texts and may run the block.
void Machine::Impl::op_branch(const N& c, Run& r) {
    // IF and ELSE of the right counts, the common pair, without the general checks.
    const size_t n = c.nparams;
    if (c.op == Op::If && n == 1) {
        const bool run = truth_of(c.params[0], r, "if");
        r.if_else = !run;
        if (run) run_block(c, r);
        return;
    }
    if (c.op == Op::Else && n == 0) {
        const bool run = r.if_else;
        r.if_else = false;
        if (run) run_block(c, r);
        return;
    }
    if (decide(c, r)) run_block(c, r);
}

// Evaluates a control structure's parameters and updates the packet run's flags; true when
// the block is to run. Its frame is gone before the block runs.
bool Machine::Impl::decide(const N& c, Run& r) {
    const size_t n = c.nparams;
    bool ok;
    switch (c.op) {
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
    if (c.op == Op::Case && n > 1) return decide_case(c, r);
    switch (c.op) {
        case Op::If: {
            const bool run = truth_of(c.params[0], r, "if");
            r.if_else = !run;
            return run;
        }
        case Op::ElseIf: {
            const bool run = truth_of(c.params[0], r, "elseif") && r.if_else;
            if (run) r.if_else = false;
            return run;
        }
        case Op::DoWhile: {
            const bool run = truth_of(c.params[0], r, "dowhile");
            r.reexecute = run;
            return run;
        }
        case Op::Goto:
            if (c.fixed_jump) {
                request_fixed_jump(r, c);
                return false;
            }
            break;
        default:
            break;
    }
    // The rest take one parameter at most: nothing is evaluated after it, so its text is read
    // at once.
    std::string text;
    if (n == 1) eval_text(c.params[0], r, text);
    bool run = false;
    switch (c.op) {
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
            request_jump(r, text, nullptr);
            break;
        default:
            break;
    }
    return run;
}

// CASE with several values: true when one of them equals the selector.
bool Machine::Impl::decide_case(const N& c, Run& r) {
    ArgScope scope(c.nparams);
    ArgFrame& f = scope.frame();
    eval_args(c, r, f);
    if (!r.case_else) return false;
    const std::string empty;
    const std::string& selector = r.case_data ? *r.case_data : empty;
    for (size_t i = 0; i < c.nparams; ++i) {
        if (f.text(i) == selector) {
            r.case_else = false;
            return true;
        }
    }
    return false;
}

// SET(name, TEXTADD(name, names and literals...)) with the name found: the other texts are
// appended to the variable, which is what the built-in's result would replace it with.
bool Machine::Impl::append_in_place(const N& c, Run& r) {
    const N& source = c.params[1];
    const size_t n = source.nparams;
    if (n >= ArgFrame::kOwnLists) return false;
    Skript_AVariable* found = find(r, c.params[0]);
    if (found == nullptr) return false;
    Skript_AVariable& t = *found->target();
    const std::string* parts[ArgFrame::kOwnLists];
    size_t total = t.Get_Value().size();
    for (size_t i = 1; i < n; ++i) {
        const N& p = source.params[i];
        if (p.type == CommandType::VariableCommand) {
            const Skript_AVariable* v = find(r, p);
            if (v == nullptr) return false;  // reported by the general way
            parts[i] = &v->Get_Value();
            if (v->target() == &t) return false;  // the text itself
        } else {
            parts[i] = p.text;
        }
        total += parts[i]->size();
    }
    if (total > kMaxTextLength) text_too_long("textadd");
    std::string& text = t.text_for_writing();
    for (size_t i = 1; i < n; ++i) text += *parts[i];
    return true;
}

// SET of a named variable to a whole-number step of names and literals, the common case: reading
// those runs nothing, so the variable found stays while the step is computed.
SCRIPT_HOT void Machine::Impl::op_set(const N& c, Run& r) {
    if (c.set_whole_step && fast()) {
        if (Skript_AVariable* t = find(r, c.params[0])) {
            long long w = 0;
            if (quick_whole(c.params[1], r, w)) {
                t->target()->set_whole(w);
                return;
            }
        }
    }
    op_set_any(c, r);
}

void Machine::Impl::op_set_any(const N& c, Run& r) {
    if (c.nparams != 2) {
        wrong_count(c, r);
        return;
    }
    const bool fast_ways = fast();
    if (c.append && fast_ways && append_in_place(c, r)) return;
    const N& dest = c.params[0];
    const N& source = c.params[1];
    // A named variable set to a whole-number step of names and literals: reading those runs
    // nothing, so the variable found stays while the step is computed.
    if (fast_ways && source.quick_whole && dest.type == CommandType::VariableCommand) {
        if (Skript_AVariable* t = find(r, dest)) {
            long long w = 0;
            if (quick_whole(source, r, w)) {
                t->target()->set_whole(w);
                return;
            }
        }
    }
    Skript_AVariable* found = dest.type == CommandType::VariableCommand ? find(r, dest) : nullptr;
    VariablePtr target = found != nullptr ? VariablePtr(found) : eval_var(dest, r);
    if (fast_ways) {
        // A whole-number step or a plain variable: the value goes over in the form it has.
        if (source.quick_whole) {
            long long w = 0;
            if (quick_whole(source, r, w)) {
                target->target()->set_whole(w);
                return;
            }
        } else if (source.type == CommandType::VariableCommand) {
            if (const Skript_AVariable* v = find(r, source)) {
                copy_value(*target->target(), *v->target());
                return;
            }
        } else if (source.op == Op::Outward && source.type == CommandType::CallCommand) {
            set_from_call(*target, source, r);
            return;
        }
    }
    set_computed(target, source, r);
}

// SET of a function's result: it goes over in the form it has.
void Machine::Impl::set_from_call(Skript_AVariable& target, const N& source, Run& r) {
    VariablePtr v;
    const bool whole = op_outward(source, r, &v, nullptr, true, true);
    Skript_AVariable& t = *target.target();
    if (whole) {
        t.set_whole(t_call_whole);
    } else if (!v) {
        t.text_for_writing().clear();
    } else if (v->refs_ == 1 && !v->myRefVariable && !v->text_due_) {
        t.text_for_writing() = std::move(v->myVarValue);  // nobody else holds it
        t.has_whole_ = v->has_whole_;
        t.whole_ = v->whole_;
    } else {
        copy_value(t, *v->target());
    }
}

// SET of any other value. Apart from op_set, so that the frame of the recursion through SET
// stays small.
void Machine::Impl::set_computed(const VariablePtr& target, const N& source, Run& r) {
    std::string text;
    if (source.op == Op::Builtin && !source.simple_args &&
        source.type == CommandType::CallCommand) {
        long long w = 0;
        if (general_builtin(source, r, w, text) == Result::Whole) {
            target->target()->set_whole(w);
            return;
        }
    } else {
        eval_text(source, r, text);
    }
    target->target()->text_for_writing() = std::move(text);
}

void Machine::Impl::op_exec(const N& c, Run& r) {
    if (c.nparams == 0) {
        wrong_count(c, r);
        return;
    }
    std::string code;
    {
        ArgScope scope(c.nparams);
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
void Machine::Impl::wrong_count(const N& c, Run& r) {
    eval_discard(c, r);
    count_error(r, *c.upper);
}

// A DOWHILE statement: the condition, then the block, as long as the condition holds. Each
// further pass is a step of its own, like a command run again, and a pending jump ends the
// repetition.
void Machine::Impl::do_while(const N& c, Run& r) {
    const N& condition = c.params[0];
    for (;;) {
        t_running_statement = c.src;  // the condition belongs to the DOWHILE statement
        if (!truth_of(condition, r, "dowhile")) break;
        run_block(c, r);
        if (marked(r)) break;
        if (out_of_steps()) budget_failure();
    }
    r.reexecute = false;
}

Flow Machine::Impl::run_packet(Run& r, size_t start, bool top) {
    if (static_cast<const char*>(__builtin_frame_address(0)) < t_stack_limit)
        depth_failure("the stack is nearly exhausted");
    const Block& b = *r.block;
    if (marked(r)) {
        if (!top) {
            leave(r);
            return Flow::Pending;
        }
        if (take_jump(r)) return Flow::Jumped;
    }
    for (size_t k = start; k < b.n; ++k) {
        const N& c = b.cmds[k];
        if (out_of_steps()) budget_failure();
        if (c.op == Op::DoWhile && c.nparams == 1 && c.type == CommandType::CallCommand) {
            do_while(c, r);
        } else {
            for (;;) {
                exec(c, r);
                // A DOWHILE among the parameters asks for the command to run again, unless a
                // jump is pending.
                if (!r.reexecute) break;
                r.reexecute = false;
                if (marked(r)) break;
                if (out_of_steps()) budget_failure();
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
    Run r(&act, act.code->root, 0);
    if (run_packet(r, 0, true) == Flow::Jumped) follow_jumps(s);
}

void Machine::Impl::follow_jumps(TopState& s) {
    Activation& act = s.act;
    std::vector<Frame>& frames = s.frames;
    frames.clear();
    Flow flow = Flow::Jumped;
    for (;;) {
        if (flow == Flow::Jumped) {
            const std::vector<GotoStep>& path = *s.inv.jump_path;
            frames.clear();
            for (const GotoStep& step : path) frames.push_back({step.block, step.index + 1});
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
        Run r(&act, f.block, static_cast<int32_t>(depth));
        flow = run_packet(r, f.start, depth == 0);
    }
}

// ---- compiled forms and executer state ------------------------------------------------------

const Compiled& Machine::compiled(const Skript_ACodePacket& root, bool function_body) {
    if (!root.compiled_) root.compiled_ = compile(root, function_body, false);
    return *root.compiled_;
}

TopState* Machine::new_top_state(const Skript_ACodePacket& root, ScriptHost* host) {
    TopState* s;
    std::vector<TopState*>& free_tops = ts().free_tops;
    if (!free_tops.empty()) {
        s = free_tops.back();
        free_tops.pop_back();
    } else {
        s = new TopState;
    }
    s->inv.host = host;
    s->act.inv = &s->inv;
    Impl::prepare(*s, root, host);
    return s;
}

void Machine::release_top_state(TopState* s) {
    s->act.slots.clear();
    s->act.extras.clear();
    s->act.code = nullptr;
    s->hold.reset();
    s->root = nullptr;
    s->inv.host = nullptr;
    s->inv.pending.clear();
    s->inv.pending_path = nullptr;
    s->inv.marked_depth = -1;
    s->inv.jump_path = nullptr;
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

void Machine::add_top_variable(TopState& s, VariablePtr v) {
    const int32_t k = s.act.code->root_slot(v->Get_Name());
    add_variable(s.act, 0, k, std::move(v), s.inv.host);
}

VariablePtr Machine::find_top_variable(const TopState& s, std::string_view name) {
    const std::string upper = base::upper_trim(name);
    const int32_t pos = position_in(s.act, 0, upper);
    if (pos == kNowhere) return nullptr;
    return at_position(const_cast<Activation&>(s.act), pos);
}

// The state takes root's compiled form. When the state ran another form before, the variables
// of that form's top packet stay, in their order.
void Machine::Impl::prepare(TopState& s, const Skript_ACodePacket& root, ScriptHost* host) {
    s.inv.host = host;
    const Compiled& code = Machine::compiled(root);
    if (s.act.code != &code || s.root != &root) {
        std::vector<VariablePtr> kept;
        if (s.act.code != nullptr) {
            const size_t root_names = s.act.code->scopes[0].names.size();
            for (size_t k = 0; k < root_names; ++k)
                if (s.act.slots[k]) kept.push_back(std::move(s.act.slots[k]));
            for (auto& e : s.act.extras)
                if (e.first == 0) kept.push_back(std::move(e.second));
        }
        s.hold = root.compiled_;
        s.root = &root;
        s.act.code = &code;
        s.act.slots.clear();
        s.act.slots.resize(static_cast<size_t>(code.slot_count));
        s.act.extras.clear();
        for (VariablePtr& v : kept) {
            const int32_t k = code.root_slot(v->Get_Name());
            add_variable(s.act, 0, k, std::move(v), nullptr);
        }
    }
    s.inv.pending.clear();
    s.inv.pending_path = nullptr;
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
