// A window for the window-logic tests that behaves like a real one: every change of its state
// or size raises the resize notification, and a hidden window raises none.
#pragma once

#include <functional>

#include "shell/platform_window.h"

namespace testing_support {

class ScriptedWindow : public shell::PlatformWindow {
  public:
    bool visible() const override { return visible_; }
    void set_visible(bool v) override {
        if (v == visible_) return;
        visible_ = v;
        if (v) notify();  // showing a window reports its size
    }
    shell::WindowState state() const override { return state_; }
    void set_state(shell::WindowState s) override {
        if (s == state_) return;
        state_ = s;
        if (visible_) notify();
    }
    shell::WindowBounds bounds() const override { return bounds_; }
    void set_bounds(const shell::WindowBounds& b) override {
        bounds_ = b;
        if (visible_) notify();
    }
    shell::ScreenSize screen() const override { return screen_; }
    void bring_to_front() override { ++raised; }
    bool can_hide() const override { return hideable; }

    // The window's resize notification (MainWindow::Form_Resize).
    std::function<void()> on_resize;
    shell::ScreenSize screen_{1000, 800};
    bool hideable = true;
    int raised = 0;

  private:
    void notify() {
        if (on_resize) on_resize();
    }
    bool visible_ = false;
    shell::WindowState state_ = shell::WindowState::normal;
    shell::WindowBounds bounds_{10, 20, 300, 200};
};

}  // namespace testing_support
