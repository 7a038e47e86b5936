/*
 * Converts a window's visibility, state and normal bounds to one line of text and back. Saving
 * divides the bounds by the screen size and loading multiplies them by the current one, so a
 * window keeps its proportions on a screen of another size. Both directions switch the window to
 * normal before they touch its bounds, and neither does anything to a window when no form is set.
 */
#include "shell/position_saver.h"

#include "base/number.h"
#include "shell/files.h"

namespace shell {
namespace {

WindowState state_from_digit(std::string_view digit) {
    switch (base::read_whole_number(digit)) {
        case 1:
            return WindowState::minimized;
        case 2:
            return WindowState::maximized;
        default:
            return WindowState::normal;
    }
}

// "a|b" into its two numbers; a pair without "|" reads as zeros.
void read_pair(std::string_view pair, double& a, double& b) {
    a = b = 0;
    const size_t bar = pair.find('|');
    if (bar == std::string_view::npos) return;
    a = base::read_number(pair.substr(0, bar));
    b = base::read_number(pair.substr(bar + 1));
}

// A screen that reports size 0 yields 0 here, which keeps infinity and NaN out of the file.
double fraction(double part, double whole) {
    return whole != 0 ? part / whole : 0;
}

}  // namespace

std::string position_number(double value) {
    std::string text = base::write_number(value);
    if (text.starts_with("0.")) {
        text.erase(0, 1);
    } else if (text.starts_with("-0.")) {
        text.erase(1, 1);
    }
    return text;
}

std::string format_position_line(bool visible, WindowState state, const WindowBounds& bounds,
                                 const ScreenSize& screen) {
    // Flag and state take one character each, because loading cuts them off by position. On a 1920
    // by 1080 screen, a visible normal window at 192, 162 sized 768 by 378 gives 10.1|.15_.4|.35.
    std::string line = visible ? "1" : "0";
    line += base::write_int(static_cast<int>(state));
    line += position_number(fraction(bounds.left, screen.width)) + "|" +
            position_number(fraction(bounds.top, screen.height)) + "_" +
            position_number(fraction(bounds.width, screen.width)) + "|" +
            position_number(fraction(bounds.height, screen.height));
    return line;
}

void PositionSaver::LoadPosition() {
    const std::string line = ReadTextFile(file_path(), "");
    if (line.empty() || !form_) return;
    const std::string_view view = line;
    form_->set_visible(base::read_number(view.substr(0, 1)) != 0);
    const WindowState state = state_from_digit(view.substr(1, 1));
    form_->set_state(WindowState::normal);

    // For a one-character line substr(1, 1) is still valid and empty, but substr(2) would throw.
    const std::string_view rest = view.size() > 2 ? view.substr(2) : std::string_view();
    double x = 0, y = 0, w = 0, h = 0;
    const size_t underscore = rest.find('_');
    if (underscore != std::string_view::npos) {
        read_pair(rest.substr(0, underscore), x, y);
        read_pair(rest.substr(underscore + 1), w, h);
    }
    const ScreenSize screen = form_->screen();
    form_->set_bounds({x * screen.width, y * screen.height, w * screen.width, h * screen.height});
    form_->set_state(state);
}

void PositionSaver::SavePosition() {
    if (!form_) return;
    const bool visible = form_->visible();
    // Must be read before the switch to normal, or normal would always be saved; the window stays
    // normal afterwards.
    const WindowState state = form_->state();
    form_->set_state(WindowState::normal);
    WriteTextFile(file_path(),
                  format_position_line(visible, state, form_->bounds(), form_->screen()));
}

}  // namespace shell
