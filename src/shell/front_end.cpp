#include "shell/front_end.h"

#include <cstdlib>

#include "net/event_loop.h"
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

std::unique_ptr<FrontEnd> make_front_end(bool console_switch) {
    // No desktop front-end is built yet; the choice is made here once it is.
    (void)console_switch;
    return std::make_unique<ConsoleFrontEnd>();
}

}  // namespace shell
