#include "desktop/desktop_front_end.h"

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "base/event.h"
#include "desktop/debug_form.h"
#include "desktop/display.h"
#include "desktop/glib_pump.h"
#include "desktop/main_form.h"
#include "desktop/options_dialog.h"
#include "desktop/text_codec.h"
#include "net/event_loop.h"
#include "shell/command_line.h"
#include "shell/main_window.h"
#include "shell/options_form.h"
#include "shell/task_icon.h"

namespace desktop {
namespace {

// The notification area shows at most this many characters of a tool tip.
constexpr int kMaxTipLength = 63;

// The program icon: a green V on black.
QIcon program_icon() {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::black);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(QColor(0, 255, 0));
        pen.setWidthF(size / 7.0);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.setPen(pen);
        const double m = size * 0.2;
        painter.drawPolyline(
            QPolygonF({QPointF(m, m), QPointF(size / 2.0, size - m), QPointF(size - m, m)}));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// Catches the release of the left button after a press on the notification icon: the icon
// shows the main window on the release, not on the press.
class ReleaseWatch : public QObject {
  public:
    explicit ReleaseWatch(std::function<void()> on_release) : on_release_(std::move(on_release)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            qApp->removeEventFilter(this);
            on_release_();
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    std::function<void()> on_release_;
};

class DesktopFrontEnd : public shell::FrontEnd {
  public:
    explicit DesktopFrontEnd(std::unique_ptr<QApplication> app) : app_(std::move(app)) {
        icon_ = program_icon();
        app_->setWindowIcon(icon_);
    }

    ~DesktopFrontEnd() override {
        pump_.reset();
        if (debug_form_) diag::SetDebugWindowView(nullptr);
        // Widgets before the application object they belong to.
        main_form_.reset();
        options_.reset();
        release_watch_.reset();
        tray_.reset();
        tray_menu_.reset();
        debug_form_.reset();
        graveyard_.clear();
        app_.reset();
    }

    void open_debug_window() override {
        debug_form_ = std::make_unique<DebugForm>();
        debug_form_->setWindowIcon(icon_);
        if (loop_) debug_form_->set_scheduler(later_fn());
        debug_form_->on_text_changed = [this] { touched(); };
        diag::SetDebugWindowView(debug_form_.get());
        debug_form_->show();
        touched();
    }

    void close_debug_window() override {
        if (!debug_form_) return;
        diag::SetDebugWindowView(nullptr);
        bury(std::move(debug_form_));
        touched();
    }

    void open_task_icon(const shell::TaskIconMenu& menu) override {
        menu_ = &menu;
        tray_menu_ = std::make_unique<QMenu>();
        auto add = [this](const char* text, std::function<void()> shell::TaskIconMenu::*command) {
            QAction* action = tray_menu_->addAction(QString::fromLatin1(text));
            QObject::connect(action, &QAction::triggered, [this, command] {
                later([this, command] {
                    if (menu_) base::raise_event("Event TaskIconMenu_Command", menu_->*command);
                });
            });
            return action;
        };
        add("Zeigen", &shell::TaskIconMenu::Zeigen);
        options_action_ = add("Optionen", &shell::TaskIconMenu::Optionen);
        tray_menu_->addSeparator();
        add("Homepage", &shell::TaskIconMenu::Homepage);
        tray_menu_->addSeparator();
        add("Programm beenden", &shell::TaskIconMenu::Beenden);

        tray_ = std::make_unique<QSystemTrayIcon>(icon_);
        tray_->setToolTip(from_cp1252(menu.tip).left(kMaxTipLength));
        tray_->setContextMenu(tray_menu_.get());
        QObject::connect(tray_.get(), &QSystemTrayIcon::activated,
                         [this](QSystemTrayIcon::ActivationReason reason) { activated(reason); });
        tray_->show();
        touched();
    }

    void close_task_icon() override {
        if (main_form_) main_form_->log()->set_context_menu(nullptr);
        if (tray_) tray_->hide();
        if (release_watch_) app_->removeEventFilter(release_watch_.get());
        bury(std::move(tray_));
        bury(std::move(tray_menu_));
        options_action_ = nullptr;
        menu_ = nullptr;
        touched();
    }

    void task_icon_changed() override {
        if (options_action_ && menu_) options_action_->setEnabled(menu_->options_enabled);
        touched();
    }

    void open_main_window(shell::MainWindow& window) override {
        logic_ = &window;
        main_form_ = std::make_unique<MainForm>(window, later_fn());
        main_form_->setWindowIcon(icon_);
        // Where no notification area exists the icon's commands are on the log's menu.
        if (!QSystemTrayIcon::isSystemTrayAvailable() && tray_menu_)
            main_form_->log()->set_context_menu(tray_menu_.get());
        main_form_->log()->show_box(window.log_box());
        window.attach_form(main_form_.get());
        touched();
    }

    void show_main_window(bool minimized) override {
        if (!main_form_) return;
        // Shown, and minimised at once with BACKGROUND, before the window reaches the screen:
        // a window hidden that way is never mapped.
        main_form_->set_visible(true);
        if (minimized) main_form_->set_state(shell::WindowState::minimized);
        main_form_->end_loading();
        touched();
    }

    void main_window_log(std::string_view, const shell::LogBoxChange& change) override {
        if (main_form_ && logic_) main_form_->log()->follow(logic_->log_box(), change);
        touched();
    }

    void main_window_caption(std::string_view caption) override {
        if (main_form_) main_form_->set_caption(from_cp1252(caption));
        touched();
    }

    void close_main_window() override {
        if (main_form_) main_form_->hide();
        bury(std::move(main_form_));
        logic_ = nullptr;
        touched();
    }

    void open_options_dialog(shell::OptionsForm& form) override {
        options_ = std::make_unique<OptionsDialog>(form, later_fn());
        options_->setWindowIcon(icon_);
        options_->show();
        options_->raise();
        options_->activateWindow();
        touched();
    }

    void close_options_dialog() override {
        if (options_) options_->hide();
        bury(std::move(options_));
        touched();
    }

    void run(net::EventLoop& loop) override {
        loop_ = &loop;
        for (std::function<void()>& fn : before_run_) later(std::move(fn));
        before_run_.clear();
        if (debug_form_) debug_form_->set_scheduler(later_fn());
        pump_ = std::make_unique<GlibPump>(loop.context());
        QAbstractEventDispatcher* dispatcher = app_->eventDispatcher();
        // Qt's window-system connection writes out its requests when the loop is about to wait.
        pump_->on_about_to_block = [dispatcher] { emit dispatcher->aboutToBlock(); };
        pump_->on_awake = [dispatcher] { emit dispatcher->awake(); };
        pump_->start();
        loop.run();
        pump_->stop();
        loop_ = nullptr;
    }

  private:
    // Runs a user command from a toolkit handler on the loop, once that handler has returned:
    // the command may close the very window whose handler asked for it.
    void later(std::function<void()> fn) {
        if (!loop_) {
            // Before the loop runs (a window reporting its size while it is first shown).
            before_run_.push_back(std::move(fn));
            return;
        }
        loop_->post([this, fn = std::move(fn)] {
            fn();
            touched();
        });
    }
    std::function<void(std::function<void()>)> later_fn() {
        return [this](std::function<void()> fn) { later(std::move(fn)); };
    }

    // The toolkit may have work it does not know about yet (timers started outside its own
    // dispatch); the pump looks again.
    void touched() {
        if (pump_) pump_->wake();
    }

    // A closed window is deleted once no toolkit handler can be running inside it.
    template <typename T>
    void bury(std::unique_ptr<T> object) {
        if (!object) return;
        if (!pump_ || !pump_->dispatching()) {
            object.reset();
            return;
        }
        graveyard_.push_back(std::unique_ptr<QObject>(object.release()));
        if (loop_) loop_->post([this] { graveyard_.clear(); });
    }

    void activated(QSystemTrayIcon::ActivationReason reason) {
        switch (reason) {
            case QSystemTrayIcon::Trigger:
                // On X11 this comes with the press; the release is what counts.
                if (QGuiApplication::mouseButtons() & Qt::LeftButton) {
                    if (!release_watch_)
                        release_watch_ = std::make_unique<ReleaseWatch>(
                            [this] { icon_mouse(shell::IconMouse::left_up); });
                    app_->removeEventFilter(release_watch_.get());
                    app_->installEventFilter(release_watch_.get());
                } else {
                    icon_mouse(shell::IconMouse::left_up);
                }
                break;
            case QSystemTrayIcon::DoubleClick:
                icon_mouse(shell::IconMouse::left_double);
                break;
            case QSystemTrayIcon::MiddleClick:
                icon_mouse(shell::IconMouse::middle_up);
                break;
            default:
                // The right button: the toolkit opens the menu at the mouse itself.
                break;
        }
    }

    void icon_mouse(shell::IconMouse event) {
        if (shell::icon_mouse_command(shell::kTaskIconId, event) ==
            shell::IconCommand::show_main_window) {
            later([this] {
                if (menu_) base::raise_event("Event TaskIconMenu_Zeigen", menu_->Zeigen);
            });
        }
    }

    std::unique_ptr<QApplication> app_;
    QIcon icon_;
    net::EventLoop* loop_ = nullptr;
    std::unique_ptr<GlibPump> pump_;
    const shell::TaskIconMenu* menu_ = nullptr;
    shell::MainWindow* logic_ = nullptr;
    std::unique_ptr<DebugForm> debug_form_;
    std::unique_ptr<QMenu> tray_menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    QAction* options_action_ = nullptr;
    std::unique_ptr<ReleaseWatch> release_watch_;
    std::unique_ptr<MainForm> main_form_;
    std::unique_ptr<OptionsDialog> options_;
    std::vector<std::unique_ptr<QObject>> graveyard_;
    std::vector<std::function<void()>> before_run_;
};

// QApplication keeps references to these for its whole life. The program's file name names
// its windows' class, by which the desktop groups them; the platform goes on the command line
// rather than into the environment, which programs started from here (the browser) inherit.
int g_argc = 3;
char g_platform_switch[] = "-platform";
std::string g_platform;
char* g_argv[] = {program_invocation_short_name, g_platform_switch, nullptr, nullptr};

}  // namespace

std::unique_ptr<shell::FrontEnd> make_desktop_front_end(const shell::StartSwitches&) {
    const DisplayChoice display = choose_display();
    if (display.platform.empty()) {
        std::fprintf(stderr, "%s; using the console\n", display.problem.c_str());
        return nullptr;
    }
    g_platform = display.platform;
    g_argv[2] = g_platform.data();
    // The loop integration drives the toolkit's GLib main context.
    qunsetenv("QT_NO_GLIB");
    auto app = std::make_unique<QApplication>(g_argc, g_argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (!app->eventDispatcher() || !app->eventDispatcher()->inherits("QEventDispatcherGlib")) {
        std::fprintf(stderr, "the toolkit here has no GLib event loop; using the console\n");
        return nullptr;
    }
    return std::make_unique<DesktopFrontEnd>(std::move(app));
}

}  // namespace desktop
