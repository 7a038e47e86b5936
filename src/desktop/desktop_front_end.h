// The desktop front-end on Qt Widgets: main window, notification icon with its menu, options
// dialog and debug window, all on the program's one thread and one asio loop (see GlibPump).
#pragma once

#include <functional>
#include <memory>

#include "shell/front_end.h"

namespace shell {
struct StartSwitches;
}

namespace desktop {

// Creates the desktop front-end, or returns nullptr (with the reason on standard error) when no
// display can be reached or the toolkit cannot run here; the program then uses the console.
std::unique_ptr<shell::FrontEnd> make_desktop_front_end(const shell::StartSwitches& switches);

}  // namespace desktop
