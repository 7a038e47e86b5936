/*
 * Turns a parsed tree into linked blocks and nodes for the evaluator, with names resolved to
 * variable slots and fixed jumps to paths. Machine::compile creates the result and one Compiler
 * fills it in passes: collect the names for the root's list, build blocks and nodes recursively,
 * index the goto points, then link the jumps. Slots are numbered through the whole tree by one
 * counter, next_slot_, and jumps_ carries the GOTO nodes from the second pass to the last. The
 * result points into the tree's commands and strings, so the tree has to outlive it.
 */
#include "script/compiled.h"

#include <atomic>

#include "base/number.h"
#include "base/text.h"
#include "script/builtins.h"
#include "script/code_packet.h"
#include "script/machine.h"
#include "script/variables.h"

namespace script::detail {

int32_t Compiled::root_slot(const std::string& upper) const {
    auto it = root_index.find(upper);
    return it == root_index.end() ? -1 : it->second;
}

namespace {
// Incremented before use in run, so the first compiled form gets 1 and 0 stays free for
// Skript_AFunction's bound_serial_, where it means that nothing is bound yet.
std::atomic<uint64_t> g_serial{0};
}  // namespace

class Machine::Compiler {
  public:
    Compiler(Compiled& out, bool function_body, bool outer)
        : out_(out), intern_(function_body), outer_(outer) {}

    void run(const Skript_ACodePacket& root) {
        // The root's list holds a slot for every name of the tree: the formal parameters, the
        // result and what the host adds are found there by the same slots as declarations.
        out_.scopes.emplace_back();
        // Has to come before block: slot_in answers for scope 0 from root_index, and nested scopes
        // take their slots from where this count ends.
        collect_names(root);
        const Block* b = block(root, nullptr, true);
        out_.root = b;
        index_gotos(*b);
        // Linked only now because a GOTO may stand before its goto point. The map is complete, so
        // the addresses of its path vectors stay good for as long as the compiled form lives.
        for (Node* g : jumps_) {
            auto it = out_.gotos.find(*g->jump_name);
            g->jump_path = it == out_.gotos.end() ? nullptr : &it->second;
        }
        out_.slot_count = next_slot_;
        out_.serial = ++g_serial;
    }

  private:
    using C = Skript_ACommand;

    static bool named(const C& c) {
        return c.myCommandType == CommandType::VariableCommand ||
               c.myCommandType == CommandType::DeclarationCommand;
    }

    void collect_names(const Skript_ACodePacket& p) {
        for (const auto& c : p.myCommands) collect_names(*c);
    }
    void collect_names(const C& c) {
        if (named(c) && out_.root_index.find(c.upper_) == out_.root_index.end()) {
            out_.root_index.emplace(c.upper_, next_slot_++);
            out_.scopes[0].names.push_back(&c.upper_);
        }
        for (const auto& p : c.myParameters) collect_names(*p);
        if (c.myCodePacket) collect_names(*c.myCodePacket);
    }

    // The names a statement declares, at any depth of its parameters.
    static void declared(const C& c, std::vector<const std::string*>& names) {
        // The command's own packet is not searched, because block gives that packet a scope of its
        // own. A name declared twice in one block is listed once and so has one slot.
        if (c.myCommandType == CommandType::DeclarationCommand) {
            bool known = false;
            for (const std::string* n : names) known = known || *n == c.upper_;
            if (!known) names.push_back(&c.upper_);
        }
        for (const auto& p : c.myParameters) declared(*p, names);
    }

    // Runs nothing that reads or changes a packet run's own state (its flags, its depth, a
    // pending jump) and declares nothing.
    static bool plain(const C& c) {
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

    const Block* block(const Skript_ACodePacket& p, const Block* parent, bool is_root) {
        out_.block_store.push_back(std::make_unique<Block>());
        Block* b = out_.block_store.back().get();
        b->src = &p;
        b->parent = parent;
        if (is_root) {
            b->scope = 0;
        } else {
            std::vector<const std::string*> names;
            for (const auto& c : p.myCommands) declared(*c, names);
            if (!names.empty()) {
                b->scope = static_cast<int32_t>(out_.scopes.size());
                ScopeInfo info;
                // Nested scopes are numbered after all that came before: with A and B in the root
                // at 0 and 1, a first inner block declaring A gets base 2 and leaves next_slot_ at
                // 3.
                info.base = next_slot_;
                next_slot_ += static_cast<int32_t>(names.size());
                info.names = std::move(names);
                out_.scopes.push_back(std::move(info));
            }
        }
        b->in_place = b->scope < 0 && p.myCommands.size() == 1 && plain(*p.myCommands[0]);
        b->n = static_cast<uint32_t>(p.myCommands.size());
        // Comes after scope and parent are set, because node follows both to resolve the names in
        // this block.
        b->cmds = nodes(p.myCommands, b);
        return b;
    }

    const Node* nodes(const std::vector<std::unique_ptr<C>>& commands, const Block* b) {
        if (commands.empty()) return nullptr;
        // The array gets its full size at once and never moves, which keeps params pointers and
        // the entries of jumps_ valid while nested lists are added to node_store.
        out_.node_store.push_back(std::make_unique<Node[]>(commands.size()));
        Node* list = out_.node_store.back().get();
        for (size_t i = 0; i < commands.size(); ++i) node(*commands[i], b, list[i]);
        return list;
    }

    // Slot of name in the list of scope s, -1 when the list cannot hold it.
    int32_t slot_in(int32_t s, const std::string& name) const {
        if (s == 0) return out_.root_slot(name);
        const ScopeInfo& info = out_.scopes[static_cast<size_t>(s)];
        for (size_t i = 0; i < info.names.size(); ++i)
            if (*info.names[i] == name) return info.base + static_cast<int32_t>(i);
        return -1;
    }

    void node(const C& c, const Block* b, Node& n) {
        n.src = &c;
        n.type = c.myCommandType;
        n.op = c.op_;
        n.text = &c.myCommand;
        n.upper = &c.upper_;
        n.builtin = c.builtin_;
        n.result_name = c.result_name_;
        n.nparams = static_cast<uint32_t>(c.myParameters.size());
        // Parameters are compiled first, with the same block as their command; the SET and GOTO
        // checks below read the finished parameter nodes.
        n.params = nodes(c.myParameters, b);
        if (c.myCodePacket && !c.myCodePacket->myCommands.empty())
            n.block = block(*c.myCodePacket, b, false);

        bool simple = true;
        for (const auto& p : c.myParameters)
            if (p->myCommandType == CommandType::CallCommand ||
                p->myCommandType == CommandType::DeclarationCommand)
                simple = false;
        const bool call = c.myCommandType == CommandType::CallCommand;
        n.simple_args = simple;
        n.whole = call && c.op_ == Op::Builtin ? whole_op_of(c.builtin_) : WholeOp::None;
        // whole is tested before builtin_ is dereferenced: it is None for anything but a built-in
        // call.
        n.quick_whole = simple && n.whole != WholeOp::None && n.nparams <= kMaxWholeParams &&
                        accepts_count(*c.builtin_, static_cast<int>(n.nparams));
        n.host_first = call && c.op_ == Op::Outward && c.upper_ == "TIMER";
        n.lit_whole_ok = !call && !named(c) && base::read_plain_whole(c.myCommand, n.lit_whole);

        if (named(c)) {
            n.shared_upper = intern_ ? shared_name(c.upper_) : known_shared_name(c.upper_);
            if (c.myCommandType == CommandType::DeclarationCommand) {
                n.slot = slot_in(b->scope, c.upper_);
            } else {
                std::vector<int32_t> slots;
                // Walks outwards, so the innermost list comes first and the root's, which knows
                // every name, last. With A in the root at 0 and declared again in this block at 2,
                // slots is 2, 0: slot becomes 2 and more holds 0.
                for (const Block* s = b; s != nullptr; s = s->parent)
                    if (s->scope >= 0) {
                        const int32_t k = slot_in(s->scope, c.upper_);
                        if (k >= 0) slots.push_back(k);
                    }
                n.slot = slots.empty() ? -1 : slots[0];
                if (slots.size() > 1) {
                    n.nmore = static_cast<uint32_t>(slots.size() - 1);
                    out_.slot_store.push_back(std::make_unique<int32_t[]>(n.nmore));
                    int32_t* more = out_.slot_store.back().get();
                    for (size_t i = 1; i < slots.size(); ++i) more[i - 1] = slots[i];
                    n.more = more;
                }
                n.outer = outer_;
            }
        }

        if (call && c.op_ == Op::Set && n.nparams == 2) {
            const Node& dest = n.params[0];
            const Node& source = n.params[1];
            static const Builtin* const textadd = find_builtin("TEXTADD");
            // SET(A, TEXTADD(A, B)) qualifies; SET(A, TEXTADD(B, A)) does not, because its result
            // does not begin with the old text of A. nparams is tested before params[0] is read,
            // as params is null for an empty list.
            n.append = dest.type == CommandType::VariableCommand &&
                       source.type == CommandType::CallCommand && source.builtin == textadd &&
                       source.nparams >= 1 && source.simple_args &&
                       source.params[0].type == CommandType::VariableCommand &&
                       *source.params[0].upper == *dest.upper;
            n.set_whole_step = dest.type == CommandType::VariableCommand && source.quick_whole;
        }
        // A jump to a goto point written as such or as a text goes to a place known now; code
        // made at run time jumps within the tree of the invocation, found when it jumps.
        if (call && c.op_ == Op::Goto && n.nparams == 1 && !outer_ &&
            (n.params[0].type == CommandType::GotoPointCommand ||
             n.params[0].type == CommandType::TextCommand)) {
            n.fixed_jump = true;
            // A deque keeps its strings in place on push_back, so jump_name stays valid.
            // upper_trim gives the text the form under which the goto points are keyed.
            out_.jump_texts.push_back(base::upper_trim(*n.params[0].text));
            n.jump_name = &out_.jump_texts.back();
            jumps_.push_back(&n);
        }
    }

    // The first goto point of each name in depth-first order: a command before its block,
    // blocks in the order of their commands.
    void index_gotos(const Block& b) {
        // Parameters are not visited: a goto point written inside a GOTO names the target and is
        // not itself a place to land.
        for (size_t i = 0; i < b.n; ++i) {
            const Node& c = b.cmds[i];
            // path_ is one shared stack, copied into the map when a goto point is stored. For a
            // point at position 0 in the block of the root's command 2 it holds root with 2, then
            // that block with 0.
            path_.push_back({&b, i});
            if (c.type == CommandType::GotoPointCommand && !c.upper->empty())
                out_.gotos.try_emplace(*c.upper, path_);
            if (c.block != nullptr) index_gotos(*c.block);
            path_.pop_back();
        }
    }

    Compiled& out_;
    const bool intern_;
    const bool outer_;
    int32_t next_slot_ = 0;
    std::vector<GotoStep> path_;
    std::vector<Node*> jumps_;
};

std::shared_ptr<const Compiled> Machine::compile(const Skript_ACodePacket& root, bool function_body,
                                                 bool outer) {
    auto out = std::make_shared<Compiled>();
    Compiler(*out, function_body, outer).run(root);
    return out;
}

}  // namespace script::detail
