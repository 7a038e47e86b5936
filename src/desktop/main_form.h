// MainForm on the toolkit: the log area filling the window, the one menu entry, and the window
// itself as the main window's logic sees it (shell::PlatformWindow).
#pragma once

#include <QMainWindow>
#include <QTimer>
#include <cstdint>
#include <functional>

#include "desktop/log_view.h"
#include "shell/platform_window.h"

class QAction;

namespace shell {
class MainWindow;
}

namespace desktop {

class MainForm : public QMainWindow, public shell::PlatformWindow {
  public:
    // `later` runs a user command on the event loop once the toolkit's handler has returned.
    MainForm(shell::MainWindow& logic, std::function<void(std::function<void()>)> later);

    LogView* log() { return log_; }
    void set_caption(const QString& caption);
    // The window's loading (its position file and the main window's rules) has ended: the
    // state it was left in is given to the window, and from now on set_visible and set_state
    // act on the screen. Until then both are only noted (the window is not even created on the
    // screen), so that what the loading passes through, such as a minimised state from the
    // file that the rules set back to normal at once, never reaches the window manager: it
    // would minimise the window after it was shown, which then stayed hidden.
    void end_loading();

    bool visible() const override;
    void set_visible(bool visible) override;
    shell::WindowState state() const override;
    void set_state(shell::WindowState state) override;
    shell::WindowBounds bounds() const override;
    void set_bounds(const shell::WindowBounds& bounds) override;
    shell::ScreenSize screen() const override;
    void bring_to_front() override;
    bool can_hide() const override;

  protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

  private:
    void note_geometry();
    void commit_geometry();
    // Shows the window on the screen (see set_visible).
    void map_window();
    // Run by map_checks_ after map_window: maps the window again where its request was lost.
    void check_mapped();
    // The window on the X server: viewable (also where that cannot be told), unmapped in a
    // window manager's frame, or unmapped and a child of the root window again (lost).
    enum class MapState { viewable, unmapped, lost };
    MapState map_state() const;

    shell::MainWindow& logic_;
    std::function<void(std::function<void()>)> later_;
    LogView* log_;
    QAction* control_;
    bool in_resize_ = false;
    bool loading_ = true;
    // What set_visible and set_state asked for while loading.
    bool visible_when_loaded_ = false;
    shell::WindowState state_when_loaded_ = shell::WindowState::normal;
    // The normal-state geometry, kept here: on X11 the window manager's new geometry for a
    // maximised window may arrive before the news that it is maximised, so the toolkit's own
    // record is not to be trusted. A change counts once the round it came in has passed.
    QRect normal_;
    QRect previous_normal_;
    QRect candidate_;
    bool commit_planned_ = false;
    // True while a state asked for here is being set: its news is no window manager's.
    bool own_state_change_ = false;
    uint64_t state_news_ = 0;  // state changes seen, to tell whether a set_state brought one
    // Hidden because it was minimised: it counts as minimised until it is shown again.
    bool hidden_minimized_ = false;
    int map_checks_left_ = 0;
    QTimer map_checks_;
};

}  // namespace desktop
