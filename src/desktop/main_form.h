// MainForm on the toolkit: the log area filling the window, the one menu entry, and the window
// itself as the main window's logic sees it (shell::PlatformWindow).
#pragma once

#include <QMainWindow>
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

    shell::MainWindow& logic_;
    std::function<void(std::function<void()>)> later_;
    LogView* log_;
    QAction* control_;
    bool in_resize_ = false;
    // The normal-state geometry, kept here: on X11 the window manager's new geometry for a
    // maximised window may arrive before the news that it is maximised, so the toolkit's own
    // record is not to be trusted. A change counts once the round it came in has passed.
    QRect normal_;
    QRect previous_normal_;
    QRect candidate_;
    bool commit_planned_ = false;
};

}  // namespace desktop
