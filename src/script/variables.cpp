/*
 * Keeps script values in named variables that can forward to another variable through a chain of
 * references, and passes them around in lists of counted handles. Reads and writes follow the
 * chain to its end, where a whole number may wait to be written as text until somebody reads it.
 * Freed variable blocks go onto a free list per thread; the inline operators of the header call in
 * here when that list is empty or full. Shared names live in one set for the whole process, behind
 * a mutex.
 */
#include "script/variables.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <set>

#include "base/diagnostics.h"
#include "base/number.h"
#include "base/text.h"

namespace script {
namespace {

using detail::FreeBlock;
using detail::t_free_variable_count;
using detail::t_free_variables;

struct PoolOwner {
    ~PoolOwner() {
        while (t_free_variables != nullptr) {
            FreeBlock* b = t_free_variables;
            t_free_variables = b->next;
            ::operator delete(b);
        }
        t_free_variable_count = 0;
    }
};

// The first call on a thread constructs the owner, whose destructor returns the thread's pooled
// blocks when the thread ends; later calls do nothing.
[[gnu::noinline]] void register_pool_owner() {
    thread_local PoolOwner owner;
    (void)owner;
}

}  // namespace

namespace detail {

namespace {
std::mutex g_names_guard;  // scripts may be parsed on more than one thread
// Stable addresses, never destroyed: variables may still read their names while the process
// ends.
std::set<std::string, std::less<>>& shared_names() {
    static auto* const names = new std::set<std::string, std::less<>>;
    return *names;
}
}  // namespace

// The pointer stays usable after the lock is released, because set nodes do not move and no entry
// is erased or changed.
const std::string* shared_name(std::string_view upper) {
    std::lock_guard<std::mutex> lock(g_names_guard);
    auto& names = shared_names();
    auto it = names.find(upper);
    if (it == names.end()) it = names.emplace(upper).first;
    return &*it;
}

const std::string* known_shared_name(std::string_view upper) {
    std::lock_guard<std::mutex> lock(g_names_guard);
    auto& names = shared_names();
    auto it = names.find(upper);
    return it == names.end() ? nullptr : &*it;
}

}  // namespace detail

// ---- VariablePtr -----------------------------------------------------------------------------

// ---- Skript_AVariable ------------------------------------------------------------------------

namespace detail {

__thread FreeBlock* t_free_variables = nullptr;
__thread size_t t_free_variable_count = 0;
__thread bool t_variables_renamed = false;

void* new_variable_block(size_t size) {
    return ::operator new(size);
}

// The pool is empty or full, or there is none.
void free_variable_block(void* p) {
    // A count of 0 starts the list with this block, so the inline delete can pool the next ones
    // itself. At 1024 the block goes back to the system.
    if (kPooledVariables && t_free_variable_count == 0) {
        register_pool_owner();
        auto* b = static_cast<FreeBlock*>(p);
        b->next = t_free_variables;
        t_free_variables = b;
        t_free_variable_count = 1;
        return;
    }
    ::operator delete(p);
}

}  // namespace detail

// A long chain of references is released one link at a time, not by nested destructors.
void Skript_AVariable::release_chain() {
    VariablePtr next = std::move(myRefVariable);
    // With A -> B -> C and no other holders, B's link is moved out before B is dropped, so its
    // destructor finds no chain to follow. A link that others still hold ends the loop and merely
    // loses one reference.
    while (next && next->refs_ == 1) {
        VariablePtr after = std::move(next->myRefVariable);
        next = std::move(after);
    }
}

bool Skript_AVariable::IsVariable(std::string_view theName) const {
    std::string_view t = base::trim_view(theName);
    return t.size() == name_->size() && base::equals_ignore_case(t, *name_);
}

void Skript_AVariable::Set_Name(std::string_view theName) {
    // A variable with a single handle, as in New_Variable, can be named without setting the flag.
    if (refs_ > 1) detail::t_variables_renamed = true;
    own_name() = base::upper_trim(theName);
}

void Skript_AVariable::write_text() const {
    base::write_int(whole_, myVarValue);
    text_due_ = false;
}

void Skript_AVariable::Set_Value(std::string_view text) {
    target()->text_for_writing().assign(text);
}

void Skript_AVariable::Set_Value(std::string&& text) {
    // text_for_writing also clears text_due_; otherwise a number still waiting, say 7, would
    // overwrite the new text at the next read.
    target()->text_for_writing() = std::move(text);
}

void Skript_AVariable::Set_RefVariable(VariablePtr theVariable) {
    // If A refers to B, B.Set_RefVariable(A) walks A, then B, and returns with B's old reference
    // unchanged.
    for (const Skript_AVariable* v = theVariable.get(); v != nullptr; v = v->myRefVariable.get())
        if (v == this) return;
    myRefVariable = std::move(theVariable);
}

VariablePtr Skript_AVariable::Get_CopyOf() const {
    VariablePtr copy(new Skript_AVariable);
    // An own name is copied as text, since a pointer to it would dangle once this variable is
    // gone; a shared name outlives both.
    if (name_ == &myVarName)
        copy->myVarName = myVarName;
    else
        copy->name_ = name_;
    // Get_Value writes any waiting text first, so the copy can leave text_due_ false while taking
    // over the whole number.
    copy->myVarValue = Get_Value();
    const Skript_AVariable* t = target();
    copy->has_whole_ = t->has_whole_;
    copy->whole_ = t->whole_;
    return copy;
}

void Skript_AVariable::Cancel() {
    // The variable reads its own value again, as it stood before the reference was set.
    myRefVariable.reset();
}

// ---- Skript_Parameter ------------------------------------------------------------------------

Skript_Parameter::Skript_Parameter() {
    diag::ClassCreated("Skript_Parameter");
}
Skript_Parameter::~Skript_Parameter() {
    diag::ClassDestroyed("Skript_Parameter");
}
Skript_Parameter::Skript_Parameter(const Skript_Parameter& o) : myParameters(o.myParameters) {
    diag::ClassCreated("Skript_Parameter");
}
Skript_Parameter::Skript_Parameter(Skript_Parameter&& o) noexcept
    : myParameters(std::move(o.myParameters)) {
    // A move counts as a creation too, because the emptied source still reports its own
    // destruction.
    diag::ClassCreated("Skript_Parameter");
}
Skript_Parameter& Skript_Parameter::operator=(const Skript_Parameter& o) = default;
Skript_Parameter& Skript_Parameter::operator=(Skript_Parameter&& o) noexcept = default;

// ---- Skript_Modul ----------------------------------------------------------------------------

namespace Skript_Modul {

VariablePtr New_Variable(std::string_view theName, std::string_view text) {
    VariablePtr v(new Skript_AVariable);
    v->Set_Name(theName);
    v->Set_Value(text);
    return v;
}

VariablePtr New_RefVariable(std::string_view theName, VariablePtr theVariable) {
    VariablePtr v(new Skript_AVariable);
    v->Set_Name(theName);
    v->Set_RefVariable(std::move(theVariable));
    return v;
}

Skript_Parameter New_ParameterList(std::initializer_list<VariablePtr> theVariables) {
    Skript_Parameter list;
    list.reserve(theVariables.size());
    for (const VariablePtr& v : theVariables) list.Add_Parameter(v);
    return list;
}

}  // namespace Skript_Modul

}  // namespace script
