/*
 * Chooses between the desktop and the console front-end, and supplies the default run, which hands
 * control to the event loop.
 */
#include "shell/front_end.h"

#include <cstdlib>

#include "net/event_loop.h"
#include "shell/command_line.h"
#include "shell/console_front_end.h"

namespace shell {

void FrontEnd::run(net::EventLoop& loop) {
    loop.run();
}

bool display_available() {
    for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(var);
        if (v && *v) return true;
    }
    return false;
}

std::unique_ptr<FrontEnd> make_front_end(const StartSwitches& switches,
                                         const DesktopFactory& desktop) {
    if (desktop && !switches.console && display_available()) {
        // A factory that returns null falls through to the console, so the caller gets a front-end
        // either way.
        if (std::unique_ptr<FrontEnd> front_end = desktop(switches)) return front_end;
    }
    return std::make_unique<ConsoleFrontEnd>();
}

}  // namespace shell
