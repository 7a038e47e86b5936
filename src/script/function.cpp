/*
 * Prepares script code for Machine to run, either as one top packet whose variables stay between
 * runs or as a function called afresh each time. The executer makes its top state on first need
 * and drops it when the packet is replaced or cancelled. For functions, Set_Name and Set_Parameter
 * both end in check_names, which discards what was bound for the old names. Execute_Function
 * checks the parameter count and leaves the run to Machine::call_function.
 */
#include "script/function.h"

#include "base/diagnostics.h"
#include "base/text.h"
#include "script/machine.h"

namespace script {

namespace detail {
// The header only declares TopState, so its unique_ptr needs this deleter to hand the state back
// to Machine.
void TopStateRelease::operator()(TopState* s) const {
    Machine::release_top_state(s);
}
}  // namespace detail

// ---- Skript_FunctionExecuter -----------------------------------------------------------------

Skript_FunctionExecuter::Skript_FunctionExecuter() {
    diag::ClassCreated("Skript_FunctionExecuter");
}

Skript_FunctionExecuter::~Skript_FunctionExecuter() {
    diag::ClassDestroyed("Skript_FunctionExecuter");
}

void Skript_FunctionExecuter::Set_CodePacket(
    std::shared_ptr<const Skript_ACodePacket> theCodePacket) {
    // Variables added earlier are lost here, so add_variable belongs after Set_CodePacket.
    state_.reset();
    myCodePacket = std::move(theCodePacket);
}

detail::TopState& Skript_FunctionExecuter::state() {
    if (!state_) state_.reset(detail::Machine::new_top_state(*myCodePacket, myMainInterface));
    return *state_;
}

void Skript_FunctionExecuter::Execute_CodePacket() {
    detail::Machine::execute(*this);
}

void Skript_FunctionExecuter::Cancel() {
    myMainInterface = nullptr;
    state_.reset();
    myCodePacket.reset();
}

void Skript_FunctionExecuter::add_variable(VariablePtr theVariable) {
    // state dereferences myCodePacket, so this check comes first; without a packet the variable is
    // dropped without a message.
    if (!myCodePacket) return;
    detail::Machine::add_top_variable(state(), std::move(theVariable));
}

VariablePtr Skript_FunctionExecuter::get_variable(std::string_view theName) const {
    if (!state_) return nullptr;
    return detail::Machine::find_top_variable(*state_, theName);
}

// ---- Skript_AFunction ------------------------------------------------------------------------

Skript_AFunction::Skript_AFunction() {
    diag::ClassCreated("Skript_AFunction");
}

Skript_AFunction::~Skript_AFunction() {
    detail::Machine::retire(std::move(myFunctionCode));
    diag::ClassDestroyed("Skript_AFunction");
}

void Skript_AFunction::Set_CodePacket(std::shared_ptr<const Skript_ACodePacket> theCodePacket) {
    // bound_serial_ can stay as it is: it belongs to the old body's compiled form, and the new
    // body's form gets another serial.
    detail::Machine::retire(std::move(myFunctionCode));
    myFunctionCode = std::move(theCodePacket);
}

void Skript_AFunction::Set_Name(std::string_view theName) {
    myFunctionName = base::upper_trim(theName);
    shared_function_name_ = detail::shared_name(myFunctionName);
    check_names();
}

void Skript_AFunction::check_names() {
    // The slots were looked up by name, so a renamed formal parameter or function makes them stale
    // even when the body is the same.
    bound_serial_ = 0;
    names_distinct_ = true;
    // Names are compared upper-cased: formal parameters a and A clash, and so does a formal
    // parameter add in function ADD.
    for (size_t i = 0; i < upper_names_.size(); ++i) {
        if (upper_names_[i] == myFunctionName) names_distinct_ = false;
        for (size_t k = 0; k < i; ++k)
            if (upper_names_[k] == upper_names_[i]) names_distinct_ = false;
    }
}

bool Skript_AFunction::IsFunction(std::string_view theName, int32_t theParameterCount) const {
    if (theParameterCount != Get_ParameterCount()) return false;
    std::string_view t = base::trim_view(theName);
    return t.size() == myFunctionName.size() && base::equals_ignore_case(t, myFunctionName);
}

void Skript_AFunction::Set_Parameter(std::vector<std::string> theNames) {
    myParameterNames = std::move(theNames);
    upper_names_.clear();
    shared_names_.clear();
    for (const std::string& n : myParameterNames) {
        upper_names_.push_back(base::upper_trim(n));
        shared_names_.push_back(detail::shared_name(upper_names_.back()));
    }
    check_names();
}

namespace {

[[gnu::noinline]] std::string report_wrong_count(ScriptHost* host, const std::string& name) {
    if (host != nullptr)
        host->RaiseEvent_Error("function " + name +
                               " cannot be executed, because the count of parameters is invalid");
    return std::string();
}

}  // namespace

std::string Skript_AFunction::Execute_Function(const Skript_Parameter& theParameter) {
    if (theParameter.Get_ParameterCount() != Get_ParameterCount())
        return report_wrong_count(myMainInterface, myFunctionName);
    std::string result;
    detail::Machine::call_function(*this, theParameter, &result, nullptr);
    return result;
}

void Skript_AFunction::Cancel() {
    // The function's name stays while its parameter count drops to 0, so IsFunction then matches
    // that name only for a call without parameters.
    myMainInterface = nullptr;
    myParameterNames.clear();
    upper_names_.clear();
    shared_names_.clear();
    names_distinct_ = true;
    detail::Machine::retire(std::move(myFunctionCode));
}

}  // namespace script
