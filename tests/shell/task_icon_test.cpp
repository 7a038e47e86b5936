/*
 * Checks which command each listed mouse event on the task icon yields, and that another icon id
 * yields none.
 */
#include "shell/task_icon.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

TEST(TaskIcon, MouseEventsOnTheIcon) {
    // The left button acts on release, the right one already on press, so right_up must give none
    // or the menu would open twice.
    const std::pair<IconMouse, IconCommand> ours[] = {
        {IconMouse::left_down, IconCommand::none},
        {IconMouse::left_up, IconCommand::show_main_window},
        {IconMouse::left_double, IconCommand::show_main_window},
        {IconMouse::right_down, IconCommand::open_menu},
        {IconMouse::right_up, IconCommand::none},
        {IconMouse::middle_down, IconCommand::none},
        {IconMouse::middle_up, IconCommand::none},
    };
    for (const auto& [event, command] : ours) {
        EXPECT_EQ(icon_mouse_command(kTaskIconId, event), command) << static_cast<int>(event);
        EXPECT_EQ(icon_mouse_command(kTaskIconId + 1, event), IconCommand::none);
    }
}

}  // namespace
}  // namespace shell
