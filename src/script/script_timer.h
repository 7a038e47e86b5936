// One script timer: a piece of script text that runs once on the event loop when its interval
// has passed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/diagnostics.h"
#include "net/event_loop.h"
#include "net/timer.h"

namespace script {

class Skript_MainInterface;

// Held by the program's slot list through a shared handle: the running code may reuse or clear
// the very slot that holds it, and the firing timer keeps itself alive until its code is done.
class Skript_ATimer : public std::enable_shared_from_this<Skript_ATimer> {
  public:
    explicit Skript_ATimer(net::EventLoop& loop);
    ~Skript_ATimer();
    Skript_ATimer(const Skript_ATimer&) = delete;
    Skript_ATimer& operator=(const Skript_ATimer&) = delete;

    // The program whose functions, timers and host the code reaches.
    void Set_MainInterface(Skript_MainInterface* theMainInterface) {
        myMainInterface = theMainInterface;
    }
    // The script text to run.
    void Set_Code(std::string theCode) { myCode = std::move(theCode); }
    // Where the code was built, for the place its messages name.
    void set_built_at(std::string where) { built_at_ = std::move(where); }
    // Stops the timer for good and lets go of the program; a cancelled timer never fires.
    void Cancel();
    // Starts the one-shot wait of `Interval` milliseconds.
    void Init_Timer(int32_t Interval);
    // True from the moment the timer has fired: its slot may take the next timer.
    bool CanUnload() const { return myCanUnload; }

    // True while the timer waits: started, not fired and not cancelled.
    bool pending() const { return myTimer && myTimer->IsRunning(); }
    // The interval it was started with, in milliseconds.
    int32_t interval() const { return interval_; }
    // Fires the timer now, as its tick would (for a host that simulates time).
    void fire() { myTimer_Timer(); }

  private:
    void myTimer_Timer();

    std::unique_ptr<net::ATimer> myTimer;
    Skript_MainInterface* myMainInterface = nullptr;
    std::string myCode;
    std::string built_at_ = "code of a timer";
    int32_t interval_ = 0;
    bool myCanUnload = false;
    diag::InstanceCount count_{"Skript_ATimer"};
};

}  // namespace script
