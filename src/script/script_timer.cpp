#include "script/script_timer.h"

#include "script/code_packet.h"
#include "script/failure.h"
#include "script/function.h"
#include "script/program.h"

namespace script {

namespace {
// Every owner of an ATimer sets it; the timer does not use it.
constexpr int32_t kTimerResolution = 30000;
}  // namespace

Skript_ATimer::Skript_ATimer(net::EventLoop& loop) : myTimer(std::make_unique<net::ATimer>(loop)) {
    myTimer->Resolution = kTimerResolution;
    myTimer->OnTimer = [this] { myTimer_Timer(); };
}

Skript_ATimer::~Skript_ATimer() {
    Cancel();
}

void Skript_ATimer::Cancel() {
    if (myTimer) {
        myTimer->StoppTimer();
        myTimer.reset();
    }
    myMainInterface = nullptr;
}

void Skript_ATimer::Init_Timer(int32_t Interval) {
    if (!myTimer) return;
    interval_ = Interval;
    myTimer->Delay = Interval;
    myTimer->StartTimer();
}

void Skript_ATimer::myTimer_Timer() {
    diag::ProcedureScope scope("Skript_ATimer_myTimer_Timer");
    // The code may reuse this timer's slot or clear every slot; this handle keeps the timer
    // alive until the code is done.
    std::shared_ptr<Skript_ATimer> self = weak_from_this().lock();
    if (myTimer) myTimer->StoppTimer();  // a script timer fires once
    myCanUnload = true;
    Skript_MainInterface* program = myMainInterface;
    if (program == nullptr) return;

    // No reporter while the packet is filled: syntax errors of timer code are not reported.
    auto packet = std::make_unique<Skript_ACodePacket>();
    auto origin = std::make_shared<CodeOrigin>();
    origin->built_at = built_at_;
    packet->set_origin(std::move(origin));
    packet->Load_ByString(myCode);
    Skript_FunctionExecuter executer;
    executer.Set_MainInterface(program);
    executer.Set_CodePacket(std::move(packet));
    try {
        executer.Execute_CodePacket();
    } catch (const RuntimeFailure& failure) {
        program->report_runtime_failure(failure.what());
        throw;  // the timer dispatch logs it
    }
    executer.Cancel();
}

}  // namespace script
