#include "desktop/main_form.h"

#include <qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "desktop/text_codec.h"
#include "shell/main_window.h"

namespace desktop {
namespace {

// A window sized from a damaged position file still shows its menu and some lines.
constexpr int kMinWidth = 160;
constexpr int kMinHeight = 80;
// How often, and how many times at most, a window just shown looks whether its map request was
// lost (see check_mapped).
constexpr int kMapCheckMs = 100;
constexpr int kMapChecks = 30;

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

    map_checks_.setInterval(kMapCheckMs);
    QObject::connect(&map_checks_, &QTimer::timeout, this, [this] { check_mapped(); });

    control_ = menuBar()->addAction(from_cp1252(logic.caption()));
    QObject::connect(control_, &QAction::triggered, this,
                     [this] { later_([this] { logic_.mnu_ControlServer_Click(); }); });
}

void MainForm::end_loading() {
    loading_ = false;
    if (!visible_when_loaded_ && state_when_loaded_ == shell::WindowState::minimized) {
        // Hidden as minimised (BACKGROUND): the window is made but not mapped, and nothing of
        // its state reaches the window manager until it is shown.
        hidden_minimized_ = true;
        winId();
        return;
    }
    // The first state is set before the window is mapped, as the window manager wants it.
    if (state_when_loaded_ != shell::WindowState::normal) set_state(state_when_loaded_);
    set_visible(visible_when_loaded_);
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
    if (visible == this->visible()) return;
    if (!visible) {
        // Hidden, the window is withdrawn, and what the window manager says of it afterwards
        // is stale: a window hidden as minimised stays minimised until it is shown again.
        map_checks_.stop();
        hidden_minimized_ = windowState() & Qt::WindowMinimized;
        hide();
        return;
    }
    if (hidden_minimized_) {
        // Shown in the normal state and with its normal geometry, whatever its state before:
        // mapped minimised the window manager would minimise it again. The logic sets the
        // state to restore next.
        hidden_minimized_ = false;
        own_state_change_ = in_resize_ = true;
        setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized));
        if (normal_.isValid()) setGeometry(normal_);
        own_state_change_ = in_resize_ = false;
    }
    map_window();
}

void MainForm::map_window() {
    // The logic hears nothing of the mapping itself (the resize it brings): it has asked for
    // the window to be shown, and sets its state next.
    own_state_change_ = in_resize_ = true;
    if ((windowState() & Qt::WindowMaximized) && normal_.isValid()) {
        // Mapped maximised with the maximised size, the window manager would take that size for
        // the normal one. So the window is mapped with its normal geometry and maximised again
        // at once, unseen by the logic (the state it knows does not change).
        setWindowState(windowState() & ~Qt::WindowMaximized);
        setGeometry(normal_);
        show();
        setWindowState(windowState() | Qt::WindowMaximized);
    } else {
        show();
    }
    own_state_change_ = in_resize_ = false;
    map_checks_left_ = kMapChecks;
    map_checks_.start();
}

void MainForm::check_mapped() {
    const MapState m = map_state();
    if (!isVisible() || (windowState() & Qt::WindowMinimized) || m == MapState::viewable ||
        --map_checks_left_ < 0) {
        map_checks_.stop();
        return;
    }
    // Shown again right after it was hidden, the window's map request can reach the window
    // manager while it still lets go of the window, and is dropped: the window then stays
    // unmapped, though shown for the toolkit. Once it is back with the root window, unmapped,
    // the request is made again.
    if (m != MapState::lost || map_checks_left_ >= kMapChecks - 2) return;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_map_window(x11->connection(), static_cast<xcb_window_t>(winId()));
    xcb_flush(x11->connection());
}

MainForm::MapState MainForm::map_state() const {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || !testAttribute(Qt::WA_WState_Created)) return MapState::viewable;
    xcb_connection_t* c = x11->connection();
    const auto window = static_cast<xcb_window_t>(winId());
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    const bool viewable = !attributes || attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    free(attributes);
    if (viewable) return MapState::viewable;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    const bool lost = tree && tree->parent == tree->root;
    free(tree);
    return lost ? MapState::lost : MapState::unmapped;
}

shell::WindowState MainForm::state() const {
    if (loading_) return state_when_loaded_;
    if (hidden_minimized_ && !isVisible()) return shell::WindowState::minimized;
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
    const uint64_t news = state_news_;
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
    // The logic hears of every state it sets, also of one the window was in already (shown
    // again after being hidden as minimised, it is normal before its state is restored).
    if (news == state_news_ && !in_resize_) {
        in_resize_ = true;
        logic_.Form_Resize();
        in_resize_ = false;
    }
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
    if (event->type() != QEvent::WindowStateChange) return;
    ++state_news_;
    if (!isVisible() && event->spontaneous()) return;  // stale news of a hidden window
    const auto* change = static_cast<QWindowStateChangeEvent*>(event);
    if ((change->oldState() & Qt::WindowMaximized) &&
        !(windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) &&
        normal_.isValid()) {
        // Un-maximised: the normal geometry, also where the window manager took another one
        // for it. Once the window manager's own geometry of the change has come.
        later_([self = QPointer<MainForm>(this), normal = normal_] {
            constexpr Qt::WindowStates kNotNormal =
                Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen;
            if (!self || (self->windowState() & kNotNormal) || !self->isVisible()) return;
            if (self->geometry() != normal) {
                self->setGeometry(normal);
                self->normal_ = normal;
            }
        });
    }
    if (!own_state_change_ && (windowState() & Qt::WindowMaximized) && normal_ == geometry() &&
        previous_normal_.isValid()) {
        // The maximised geometry was taken for a normal one just before (the window manager's
        // news; a state asked for here comes before any geometry of it).
        normal_ = previous_normal_;
    }
    if (!in_resize_) {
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
