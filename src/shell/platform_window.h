// What the window logic asks of a real top-level window (the desktop front-end implements it;
// tests use a scripted one). Sizes are in the platform's pixels.
#pragma once

namespace shell {

// A window's state as the position file and the main window's rules know it.
enum class WindowState { normal = 0, minimized = 1, maximized = 2 };

struct WindowBounds {
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
    bool operator==(const WindowBounds&) const = default;
};

struct ScreenSize {
    double width = 0;
    double height = 0;
};

class PlatformWindow {
  public:
    virtual ~PlatformWindow() = default;

    virtual bool visible() const = 0;
    virtual void set_visible(bool visible) = 0;
    virtual WindowState state() const = 0;
    virtual void set_state(WindowState state) = 0;
    // The window's place and size in the normal (not minimised or maximised) state.
    virtual WindowBounds bounds() const = 0;
    virtual void set_bounds(const WindowBounds& bounds) = 0;
    // The size of the screen the window lives on.
    virtual ScreenSize screen() const = 0;
    // Brings the window to the foreground, above the other windows.
    virtual void bring_to_front() = 0;
    // False where a hidden window could not be brought back (no notification area): minimising
    // then leaves the window minimised instead of hiding it.
    virtual bool can_hide() const { return true; }
};

}  // namespace shell
