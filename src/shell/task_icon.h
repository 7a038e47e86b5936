// The notification icon's logic, free of any toolkit: which mouse events on the icon do what,
// and where "Homepage" leads.
#pragma once

namespace shell {

#ifndef VINTOR_HOMEPAGE
#define VINTOR_HOMEPAGE "https://vintor.example.org/"
#endif
// Opened in the user's web browser by the icon menu's "Homepage".
inline constexpr const char* kHomePage = VINTOR_HOMEPAGE;

// The program's one notification icon.
inline constexpr int kTaskIconId = 1;

enum class IconMouse {
    left_down,
    left_up,
    left_double,
    right_down,
    right_up,
    middle_down,
    middle_up,
};

enum class IconCommand { none, show_main_window, open_menu };

// Left button released or double-clicked on our icon: "Zeigen"; right button pressed: the menu
// at the mouse; everything else, and every other icon, nothing.
IconCommand icon_mouse_command(int icon_id, IconMouse event);

}  // namespace shell
