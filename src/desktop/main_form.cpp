#include "desktop/main_form.h"

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <algorithm>
#include <cmath>

#include "desktop/text_codec.h"
#include "shell/main_window.h"

namespace desktop {
namespace {

// A window sized from a damaged position file still shows its menu and some lines.
constexpr int kMinWidth = 160;
constexpr int kMinHeight = 80;

}  // namespace

MainForm::MainForm(shell::MainWindow& logic, std::function<void(std::function<void()>)> later)
    : logic_(logic), later_(std::move(later)) {
    setWindowTitle(QString::fromLatin1(logic.title()));
    // Black with green text is the log area, which fills everything below the menu bar; the
    // menu bar keeps the desktop's own look.
    setMinimumSize(kMinWidth, kMinHeight);
    resize(640, 360);

    log_ = new LogView(this);
    setCentralWidget(log_);

    control_ = menuBar()->addAction(from_cp1252(logic.caption()));
    QObject::connect(control_, &QAction::triggered, this,
                     [this] { later_([this] { logic_.mnu_ControlServer_Click(); }); });
}

void MainForm::end_loading() {
    loading_ = false;
    if (state_when_loaded_ != shell::WindowState::normal) set_state(state_when_loaded_);
}

void MainForm::set_caption(const QString& caption) {
    control_->setText(caption);
}

bool MainForm::visible() const {
    return loading_ ? visible_when_loaded_ : isVisible();
}

void MainForm::set_visible(bool visible) {
    if (loading_) {
        visible_when_loaded_ = visible;
        return;
    }
    if (visible == isVisible()) return;
    if (visible) {
        if ((windowState() & Qt::WindowMaximized) && normal_.isValid()) {
            // A hidden window is withdrawn, and the window manager forgets the normal geometry
            // of a maximised one: it would take the size the window is mapped with for it, and
            // un-maximising would keep the maximised size. So the window is mapped with its
            // normal geometry and maximised again at once, unseen by the logic (the state it
            // knows does not change).
            own_state_change_ = in_resize_ = true;
            setWindowState(windowState() & ~Qt::WindowMaximized);
            setGeometry(normal_);
            show();
            setWindowState(windowState() | Qt::WindowMaximized);
            own_state_change_ = in_resize_ = false;
            return;
        }
        show();
    } else {
        hide();
    }
}

shell::WindowState MainForm::state() const {
    if (loading_) return state_when_loaded_;
    const Qt::WindowStates s = windowState();
    if (s & Qt::WindowMinimized) return shell::WindowState::minimized;
    if (s & (Qt::WindowMaximized | Qt::WindowFullScreen)) return shell::WindowState::maximized;
    return shell::WindowState::normal;
}

void MainForm::set_state(shell::WindowState state) {
    if (loading_) {
        if (state == state_when_loaded_) return;
        state_when_loaded_ = state;
        // Told as the window's own news of a new state would be.
        if (!in_resize_) {
            in_resize_ = true;
            logic_.Form_Resize();
            in_resize_ = false;
        }
        return;
    }
    own_state_change_ = true;
    switch (state) {
        case shell::WindowState::minimized:
            setWindowState((windowState() & ~Qt::WindowActive) | Qt::WindowMinimized);
            break;
        case shell::WindowState::maximized:
            setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowMaximized);
            break;
        case shell::WindowState::normal:
            setWindowState(windowState() &
                           ~(Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
            break;
    }
    own_state_change_ = false;
}

shell::WindowBounds MainForm::bounds() const {
    const QRect r = normal_.isValid() ? normal_ : geometry();
    return {double(r.x()), double(r.y()), double(r.width()), double(r.height())};
}

void MainForm::note_geometry() {
    if (!isVisible() ||
        (windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)))
        return;
    candidate_ = geometry();
    if (commit_planned_) return;
    commit_planned_ = true;
    later_([self = QPointer<MainForm>(this)] {
        if (self) self->commit_geometry();
    });
}

void MainForm::commit_geometry() {
    commit_planned_ = false;
    if (windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) return;
    if (candidate_ == normal_ || !candidate_.isValid()) return;
    previous_normal_ = normal_;
    normal_ = candidate_;
}

void MainForm::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    note_geometry();
}

void MainForm::set_bounds(const shell::WindowBounds& b) {
    auto whole = [](double v) { return static_cast<int>(std::lround(std::clamp(v, -1e6, 1e6))); };
    const QRect r(whole(b.left), whole(b.top), std::max(whole(b.width), kMinWidth),
                  std::max(whole(b.height), kMinHeight));
    setGeometry(r);
    previous_normal_ = normal_ = r;
}

shell::ScreenSize MainForm::screen() const {
    const QScreen* s = QMainWindow::screen();
    if (!s) s = QGuiApplication::primaryScreen();
    if (!s) return {};
    const QRect r = s->geometry();
    return {double(r.width()), double(r.height())};
}

void MainForm::bring_to_front() {
    raise();
    activateWindow();
}

bool MainForm::can_hide() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void MainForm::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && !own_state_change_ &&
        (windowState() & Qt::WindowMaximized) && normal_ == geometry() &&
        previous_normal_.isValid()) {
        // The maximised geometry was taken for a normal one just before (the window manager's
        // news; a state asked for here comes before any geometry of it).
        normal_ = previous_normal_;
    }
    if (event->type() == QEvent::WindowStateChange && !in_resize_) {
        in_resize_ = true;
        logic_.Form_Resize();
        in_resize_ = false;
    }
}

void MainForm::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    note_geometry();
    // The log area follows the window through the layout; the rule only decides visibility.
    if (!in_resize_) {
        in_resize_ = true;
        logic_.Form_Resize();
        in_resize_ = false;
    }
}

void MainForm::closeEvent(QCloseEvent* event) {
    if (logic_.Form_QueryUnload()) {
        event->ignore();
    } else {
        event->accept();
    }
}

}  // namespace desktop
