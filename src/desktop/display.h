// Finding a display the toolkit can open before it is asked to: the toolkit ends the process
// when it cannot, and an unattended server must fall back to the console instead.
#pragma once

#include <string>

namespace desktop {

struct DisplayChoice {
    std::string platform;  // the toolkit platform to use ("xcb", "wayland"); empty: none usable
    std::string problem;   // why none is usable
};

// Tries $DISPLAY (X11) first, then $WAYLAND_DISPLAY; a QT_QPA_PLATFORM given by the user is
// taken as it stands.
DisplayChoice choose_display();

}  // namespace desktop
