#include "script/variables.h"

#include <cstdlib>
#include <new>

#include "base/diagnostics.h"
#include "base/text.h"

namespace script {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;  // let the address checker see every variable's lifetime
#else
constexpr bool kPooled = true;
#endif

// Freed variable blocks kept for reuse; a script makes and drops temporaries at a high rate.
// Kept small so that a burst of variables is given back to the system afterwards.
constexpr size_t kPoolLimit = 1024;

struct FreeBlock {
    FreeBlock* next;
};

struct VariablePool {
    FreeBlock* head = nullptr;
    size_t count = 0;
    ~VariablePool() {
        while (head != nullptr) {
            FreeBlock* b = head;
            head = b->next;
            ::operator delete(b);
        }
    }
};

thread_local VariablePool t_pool;

}  // namespace

// ---- VariablePtr -----------------------------------------------------------------------------

VariablePtr::VariablePtr(Skript_AVariable* v) : p_(v) {
    if (p_ != nullptr) ++p_->refs_;
}

VariablePtr::VariablePtr(const VariablePtr& o) : p_(o.p_) {
    if (p_ != nullptr) ++p_->refs_;
}

VariablePtr& VariablePtr::operator=(const VariablePtr& o) {
    if (o.p_ != nullptr) ++o.p_->refs_;
    reset();
    p_ = o.p_;
    return *this;
}

VariablePtr& VariablePtr::operator=(VariablePtr&& o) noexcept {
    if (this != &o) {
        reset();
        p_ = o.p_;
        o.p_ = nullptr;
    }
    return *this;
}

VariablePtr::~VariablePtr() {
    reset();
}

void VariablePtr::reset() {
    Skript_AVariable* p = p_;
    p_ = nullptr;
    if (p != nullptr && --p->refs_ == 0) delete p;
}

// ---- Skript_AVariable ------------------------------------------------------------------------

void* Skript_AVariable::operator new(size_t size) {
    if (kPooled && t_pool.head != nullptr) {
        FreeBlock* b = t_pool.head;
        t_pool.head = b->next;
        --t_pool.count;
        return b;
    }
    return ::operator new(size);
}

void Skript_AVariable::operator delete(void* p, size_t) {
    if (kPooled && t_pool.count < kPoolLimit) {
        auto* b = static_cast<FreeBlock*>(p);
        b->next = t_pool.head;
        t_pool.head = b;
        ++t_pool.count;
        return;
    }
    ::operator delete(p);
}

Skript_AVariable::Skript_AVariable() {
    diag::ClassCreated("Skript_AVariable");
}

Skript_AVariable::~Skript_AVariable() {
    // A long chain of references is released one link at a time, not by nested destructors.
    VariablePtr next = std::move(myRefVariable);
    while (next && next->refs_ == 1) {
        VariablePtr after = std::move(next->myRefVariable);
        next = std::move(after);
    }
    diag::ClassDestroyed("Skript_AVariable");
}

bool Skript_AVariable::IsVariable(std::string_view theName) const {
    std::string_view t = base::trim_view(theName);
    return t.size() == myVarName.size() && base::equals_ignore_case(t, myVarName);
}

void Skript_AVariable::Set_Name(std::string_view theName) {
    myVarName = base::upper_trim(theName);
}

Skript_AVariable* Skript_AVariable::target() {
    Skript_AVariable* v = this;
    while (v->myRefVariable) v = v->myRefVariable.get();
    return v;
}

const Skript_AVariable* Skript_AVariable::target() const {
    const Skript_AVariable* v = this;
    while (v->myRefVariable) v = v->myRefVariable.get();
    return v;
}

void Skript_AVariable::Set_Value(std::string_view text) {
    target()->myVarValue.assign(text);
}

void Skript_AVariable::Set_Value(std::string&& text) {
    target()->myVarValue = std::move(text);
}

void Skript_AVariable::Set_RefVariable(VariablePtr theVariable) {
    for (const Skript_AVariable* v = theVariable.get(); v != nullptr; v = v->myRefVariable.get())
        if (v == this) return;
    myRefVariable = std::move(theVariable);
}

const std::string& Skript_AVariable::Get_Value() const {
    return target()->myVarValue;
}

VariablePtr Skript_AVariable::Get_CopyOf() const {
    VariablePtr copy(new Skript_AVariable);
    copy->myVarName = myVarName;
    copy->myVarValue = Get_Value();
    return copy;
}

void Skript_AVariable::Cancel() {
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
    diag::ClassCreated("Skript_Parameter");
}
Skript_Parameter& Skript_Parameter::operator=(const Skript_Parameter& o) = default;
Skript_Parameter& Skript_Parameter::operator=(Skript_Parameter&& o) noexcept = default;

void Skript_Parameter::Add_Parameter(VariablePtr theParameter) {
    myParameters.push_back(std::move(theParameter));
}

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
