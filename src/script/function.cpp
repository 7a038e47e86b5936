#include "script/function.h"

#include "base/diagnostics.h"
#include "base/text.h"
#include "script/machine.h"

namespace script {

namespace detail {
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
    diag::ClassDestroyed("Skript_AFunction");
}

void Skript_AFunction::Set_CodePacket(std::shared_ptr<const Skript_ACodePacket> theCodePacket) {
    myFunctionCode = std::move(theCodePacket);
}

void Skript_AFunction::Set_Name(std::string_view theName) {
    myFunctionName = base::upper_trim(theName);
}

bool Skript_AFunction::IsFunction(std::string_view theName, int32_t theParameterCount) const {
    if (theParameterCount != Get_ParameterCount()) return false;
    std::string_view t = base::trim_view(theName);
    return t.size() == myFunctionName.size() && base::equals_ignore_case(t, myFunctionName);
}

void Skript_AFunction::Set_Parameter(std::vector<std::string> theNames) {
    myParameterNames = std::move(theNames);
    upper_names_.clear();
    for (const std::string& n : myParameterNames) upper_names_.push_back(base::upper_trim(n));
}

namespace {

[[gnu::noinline]] std::string report_wrong_count(ScriptHost* host, const std::string& name) {
    if (host != nullptr)
        host->RaiseEvent_Error("function " + name +
                               " cannot be executed, because the count of parameters is invalid");
    return std::string();
}

const std::shared_ptr<const Skript_ACodePacket>& empty_body() {
    static const std::shared_ptr<const Skript_ACodePacket> body =
        std::make_shared<const Skript_ACodePacket>();
    return body;
}

// Formal parameter `name` standing for the caller's variable. It refers straight to the variable
// that holds the value, so recursion passing a parameter on never builds up a chain.
[[gnu::noinline]] void add_formal(Skript_FunctionExecuter& executer, const std::string& upper_name,
                                  Skript_AVariable& actual) {
    executer.add_variable(detail::Machine::make_reference(upper_name, actual.target()));
}

}  // namespace

std::string Skript_AFunction::Execute_Function(const Skript_Parameter& theParameter) {
    if (theParameter.Get_ParameterCount() != Get_ParameterCount())
        return report_wrong_count(myMainInterface, myFunctionName);
    Skript_FunctionExecuter executer;
    prepare_call(executer, theParameter);
    // The body may let go of this function while it runs (a host command unloading every
    // function); nothing of it is touched afterwards.
    const std::string name = myFunctionName;
    executer.Execute_CodePacket();
    return detail::Machine::top_value(executer, name);
}

void Skript_AFunction::prepare_call(Skript_FunctionExecuter& executer,
                                    const Skript_Parameter& theParameter) const {
    executer.private_ = true;
    executer.Set_MainInterface(myMainInterface);
    executer.Set_CodePacket(myFunctionCode ? myFunctionCode : empty_body());
    for (int32_t i = 0; i < Get_ParameterCount(); ++i)
        add_formal(executer, upper_names_[static_cast<size_t>(i)],
                   theParameter.Get_Parameter(i + 1));
    executer.add_variable(detail::Machine::make_variable(myFunctionName));
}

void Skript_AFunction::Cancel() {
    myMainInterface = nullptr;
    myParameterNames.clear();
    upper_names_.clear();
    myFunctionCode.reset();
}

}  // namespace script
