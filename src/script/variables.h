// The value holders of the script engine: the named text variable (which may stand for another
// variable), the list of variables handed to a command or function, and the module functions the
// engine and its host build them with.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/diagnostics.h"

namespace script {

class Skript_AVariable;
namespace detail {
class Machine;
}

// Shared handle of a variable. Variables are shared by the packet that declares them, the
// parameter lists they are passed in and the variables that refer to them; the last handle
// releases the variable. Not thread-safe: the engine runs on one thread.
class VariablePtr {
  public:
    VariablePtr() = default;
    VariablePtr(std::nullptr_t) {}
    explicit VariablePtr(Skript_AVariable* v);  // a new variable or one already shared
    VariablePtr(const VariablePtr& o);
    VariablePtr(VariablePtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    VariablePtr& operator=(const VariablePtr& o);
    VariablePtr& operator=(VariablePtr&& o) noexcept;
    ~VariablePtr();

    Skript_AVariable* get() const { return p_; }
    Skript_AVariable* operator->() const { return p_; }
    Skript_AVariable& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    bool operator==(const VariablePtr& o) const { return p_ == o.p_; }
    void reset();

  private:
    static void destroy(Skript_AVariable* v);

    Skript_AVariable* p_ = nullptr;
};

// A named text value. With a reference it holds no value of its own: it reads and writes the
// variable it refers to, which may itself refer further.
class Skript_AVariable {
  public:
    __attribute__((always_inline)) Skript_AVariable() { diag::ClassCreated("Skript_AVariable"); }
    ~Skript_AVariable() {
        if (myRefVariable) release_chain();
        diag::ClassDestroyed("Skript_AVariable");
    }
    Skript_AVariable(const Skript_AVariable&) = delete;
    Skript_AVariable& operator=(const Skript_AVariable&) = delete;

    // True when the name equals theName upper-cased and trimmed.
    bool IsVariable(std::string_view theName) const;
    // Stores theName upper-cased and trimmed of spaces.
    void Set_Name(std::string_view theName);
    // Without a reference sets the own value, otherwise the value of the variable referred to.
    void Set_Value(std::string_view text);
    void Set_Value(std::string&& text);
    void Set_Value(const char* text) { Set_Value(std::string_view(text)); }
    // Makes this variable stand for theVariable (none: stand for nothing). A reference that
    // would lead back to this variable is refused, so every chain of references ends.
    void Set_RefVariable(VariablePtr theVariable);
    const std::string& Get_Name() const { return *name_; }
    // Without a reference the own value, otherwise the value of the variable referred to.
    const std::string& Get_Value() const {
        const Skript_AVariable* t = myRefVariable ? target() : this;
        if (t->text_due_) t->write_text();
        return t->myVarValue;
    }
    // A new variable with the same name and the value this variable reads (for a reference the
    // value of the variable it reaches), linked to nothing.
    VariablePtr Get_CopyOf() const;
    // Drops the reference.
    void Cancel();

    // The variable this one refers to, or none.
    const VariablePtr& Get_RefVariable() const { return myRefVariable; }
    // The variable that finally holds the value: this one, or the end of its reference chain.
    Skript_AVariable* target() {
        Skript_AVariable* v = this;
        while (v->myRefVariable) v = v->myRefVariable.get();
        return v;
    }
    const Skript_AVariable* target() const {
        const Skript_AVariable* v = this;
        while (v->myRefVariable) v = v->myRefVariable.get();
        return v;
    }

    // Small-object pool: temporaries are made and dropped at a high rate. The common case, a
    // block taken from or given back to a pool that has some and is not full, is in line.
    static void* operator new(size_t size);
    static void operator delete(void* p, size_t size);

  private:
    friend class VariablePtr;
    friend class detail::Machine;

    // The own value becomes text; the whole-number form is forgotten.
    std::string& text_for_writing() {
        has_whole_ = false;
        text_due_ = false;
        return myVarValue;
    }
    // The own value becomes the plain whole number v (below 10^15 in size); its text is written
    // when somebody reads it, and it is the text the arithmetic built-ins write for v.
    void set_whole(long long v) {
        whole_ = v;
        has_whole_ = true;
        text_due_ = true;
    }
    [[gnu::noinline]] void write_text() const;
    void release_chain();

    // The variable's own name, for writing; it becomes the name the variable reads.
    std::string& own_name() {
        name_ = &myVarName;
        return myVarName;
    }
    // Names the variable with a text that is never changed or freed (a shared name): a call
    // names its parameters and result without copying text.
    void share_name(const std::string* name) { name_ = name; }

    // The name the variable reads: its own, or a shared one.
    const std::string* name_ = &myVarName;
    std::string myVarName;
    // The value as text; out of date while text_due_ is set.
    mutable std::string myVarValue;
    VariablePtr myRefVariable;
    uint32_t refs_ = 0;
    // The value is the plain whole number whole_ (read_plain_whole of the text gives it). Kept
    // so that arithmetic on a counter reads and writes no text.
    mutable bool has_whole_ = false;
    mutable bool text_due_ = false;
    mutable long long whole_ = 0;
};

namespace detail {
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPooledVariables = false;  // the address checker sees every lifetime
#else
inline constexpr bool kPooledVariables = true;
#endif
// Freed variable blocks kept for reuse; kept small so that a burst of variables is given back
// to the system afterwards.
inline constexpr size_t kVariablePoolLimit = 1024;
struct FreeBlock {
    FreeBlock* next;
};
// Each thread's pool, as plain thread-local values: reaching them costs no guard.
extern __thread FreeBlock* t_free_variables;
extern __thread size_t t_free_variable_count;
// Set once a variable that others hold has been given another name (a host may rename the
// variables it is handed): from then on this thread's evaluator finds variables by their
// names instead of by the slots their names had.
extern __thread bool t_variables_renamed;
void* new_variable_block(size_t size);
void free_variable_block(void* p);
}  // namespace detail

inline void* Skript_AVariable::operator new(size_t size) {
    if (detail::kPooledVariables && detail::t_free_variables != nullptr) {
        detail::FreeBlock* b = detail::t_free_variables;
        detail::t_free_variables = b->next;
        --detail::t_free_variable_count;
        return b;
    }
    return detail::new_variable_block(size);
}
inline void Skript_AVariable::operator delete(void* p, size_t) {
    const size_t n = detail::t_free_variable_count;
    if (detail::kPooledVariables && n != 0 && n < detail::kVariablePoolLimit) {
        auto* b = static_cast<detail::FreeBlock*>(p);
        b->next = detail::t_free_variables;
        detail::t_free_variables = b;
        detail::t_free_variable_count = n + 1;
        return;
    }
    detail::free_variable_block(p);
}

inline void VariablePtr::destroy(Skript_AVariable* v) {
    delete v;
}
inline VariablePtr::VariablePtr(Skript_AVariable* v) : p_(v) {
    if (p_ != nullptr) ++p_->refs_;
}
inline VariablePtr::VariablePtr(const VariablePtr& o) : p_(o.p_) {
    if (p_ != nullptr) ++p_->refs_;
}
inline VariablePtr& VariablePtr::operator=(const VariablePtr& o) {
    if (o.p_ != nullptr) ++o.p_->refs_;
    Skript_AVariable* old = p_;
    p_ = o.p_;
    if (old != nullptr && --old->refs_ == 0) destroy(old);
    return *this;
}
inline VariablePtr& VariablePtr::operator=(VariablePtr&& o) noexcept {
    if (this != &o) {
        Skript_AVariable* old = p_;
        p_ = o.p_;
        o.p_ = nullptr;
        if (old != nullptr && --old->refs_ == 0) destroy(old);
    }
    return *this;
}
// In line wherever a handle is dropped where the code is optimised (the compiler would leave
// some copies out of line); an unoptimised build keeps its frames small instead.
#ifdef __OPTIMIZE__
__attribute__((always_inline))
#endif
inline VariablePtr::~VariablePtr() {
    if (p_ != nullptr && --p_->refs_ == 0) destroy(p_);
}
inline void VariablePtr::reset() {
    Skript_AVariable* p = p_;
    p_ = nullptr;
    if (p != nullptr && --p->refs_ == 0) destroy(p);
}

// An ordered list of variables, positions 1..n. It holds the very variables given to it.
class Skript_Parameter {
  public:
    Skript_Parameter();
    ~Skript_Parameter();
    Skript_Parameter(const Skript_Parameter& o);
    Skript_Parameter(Skript_Parameter&& o) noexcept;
    Skript_Parameter& operator=(const Skript_Parameter& o);
    Skript_Parameter& operator=(Skript_Parameter&& o) noexcept;

    void Add_Parameter(VariablePtr theParameter) {
        myParameters.push_back(std::move(theParameter));
    }
    int32_t Get_ParameterCount() const { return static_cast<int32_t>(myParameters.size()); }
    // The variable at position index (1-based; must be valid).
    Skript_AVariable& Get_Parameter(int32_t index) const { return *myParameters[index - 1]; }
    // The handle at position index (1-based; must be valid).
    const VariablePtr& Get_ParameterPtr(int32_t index) const { return myParameters[index - 1]; }

    // The handles in order, for reading.
    const VariablePtr* data() const { return myParameters.data(); }

    void clear() { myParameters.clear(); }
    void reserve(size_t n) { myParameters.reserve(n); }

  private:
    std::vector<VariablePtr> myParameters;
};

namespace detail {
// The one lasting copy of the upper-cased name upper, shared by every variable of that name a
// call makes. Names are kept for the life of the process; they come from analysed code only.
const std::string* shared_name(std::string_view upper);
// The lasting copy of upper if one has been made, otherwise none; makes none itself.
const std::string* known_shared_name(std::string_view upper);
}  // namespace detail

// The module functions that build variables and lists.
namespace Skript_Modul {

// A new variable with Set_Name(theName) and Set_Value(text).
VariablePtr New_Variable(std::string_view theName, std::string_view text);
// A new variable with Set_Name(theName) and Set_RefVariable(theVariable).
VariablePtr New_RefVariable(std::string_view theName, VariablePtr theVariable);
// A new list holding the given variables in the given order.
Skript_Parameter New_ParameterList(std::initializer_list<VariablePtr> theVariables = {});

}  // namespace Skript_Modul

}  // namespace script
