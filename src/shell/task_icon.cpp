/*
 * Maps icon mouse events to commands without acting on them; the id is tested first, so a foreign
 * icon yields none whatever the event.
 */
#include "shell/task_icon.h"

namespace shell {

IconCommand icon_mouse_command(int icon_id, IconMouse event) {
    if (icon_id != kTaskIconId) return IconCommand::none;
    switch (event) {
        case IconMouse::left_up:
        case IconMouse::left_double:
            return IconCommand::show_main_window;
        case IconMouse::right_down:
            return IconCommand::open_menu;
        default:
            return IconCommand::none;
    }
}

}  // namespace shell
