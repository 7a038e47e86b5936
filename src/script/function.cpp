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
    if (!myCodePacket) return;
    // The packet stays alive for the whole run, even if its owner lets go of it meanwhile.
    std::shared_ptr<const Skript_ACodePacket> packet = myCodePacket;
    detail::Machine::run_top(state(), *packet, myMainInterface);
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
}

std::string Skript_AFunction::Execute_Function(const Skript_Parameter& theParameter) {
    if (theParameter.Get_ParameterCount() != Get_ParameterCount()) {
        if (myMainInterface != nullptr)
            myMainInterface->RaiseEvent_Error("function " + myFunctionName +
                                              " cannot be executed, because the count of "
                                              "parameters is invalid");
        return std::string();
    }
    static const std::shared_ptr<const Skript_ACodePacket> kEmptyBody =
        std::make_shared<const Skript_ACodePacket>();

    Skript_FunctionExecuter executer;
    executer.Set_MainInterface(myMainInterface);
    executer.Set_CodePacket(myFunctionCode ? myFunctionCode : kEmptyBody);
    for (int32_t i = 1; i <= Get_ParameterCount(); ++i) {
        // Formal parameter i stands for the caller's variable i. It refers straight to the
        // variable that holds the value, so recursion passing a parameter on never builds up a
        // chain of references.
        VariablePtr formal(new Skript_AVariable);
        formal->Set_Name(myParameterNames[static_cast<size_t>(i - 1)]);
        formal->Set_RefVariable(VariablePtr(theParameter.Get_Parameter(i).target()));
        executer.add_variable(std::move(formal));
    }
    executer.add_variable(Skript_Modul::New_Variable(myFunctionName, std::string_view()));
    executer.Execute_CodePacket();
    VariablePtr result = executer.get_variable(myFunctionName);
    return result ? result->Get_Value() : std::string();
}

void Skript_AFunction::Cancel() {
    myMainInterface = nullptr;
    myParameterNames.clear();
    myFunctionCode.reset();
}

}  // namespace script
