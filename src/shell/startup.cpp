#include "shell/startup.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/descriptor.h"
#include "base/diagnostics.h"
#include "base/interrupt.h"
#include "base/log_output.h"
#include "base/number.h"
#include "net/timer.h"
#include "shell/autostart.h"
#include "shell/console_front_end.h"
#include "shell/files.h"
#include "shell/line_time.h"
#include "shell/task_icon.h"

namespace shell {
namespace {

std::string with_slash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder.push_back('/');
    return folder;
}

std::string absolute(std::string path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return path;
    std::string base = cwd;
    if (path.empty() || path == ".") return base;
    if (path.starts_with("./")) path.erase(0, 2);
    return with_slash(base) + path;
}

bool make_folders(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            std::string part = path.substr(0, pos);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

// The signals that end the program. SIGHUP (its terminal gone, or a service manager's stop) is
// taken as SIGTERM.
constexpr int kShutdownSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Written by the signal handler, one byte per signal, read by the event loop.
int g_signal_pipe[2] = {-1, -1};
// Signals delivered that the loop has not taken up yet.
std::atomic<int> g_signals_unseen{0};
static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");

extern "C" void on_shutdown_signal(int sig) {
    const int saved_errno = errno;
    if (g_signals_unseen.load() > 0) {
        // The loop has not come round to the last signal: it is held up (a script that does not
        // return, say), so the second one ends the program at once.
        static constexpr char kText[] = "a second signal while the program is busy: ending now\n";
        (void)!::write(2, kText, sizeof kText - 1);
        // What was logged before is on the console first.
        base::write_waiting_log_output();
        ::_exit(128 + sig);
    }
    g_signals_unseen.fetch_add(1);
    // A running script invocation ends at its next step, so the loop gets to the signal.
    base::request_interrupt();
    const unsigned char byte = static_cast<unsigned char>(sig);
    (void)!::write(g_signal_pipe[1], &byte, 1);
    errno = saved_errno;
}

// The program's handler of the shutdown signals: the first runs the application's
// shutdown_signal on the loop (a second one then ends a game's stop at once), and while the loop
// is held up the handler itself asks the running script to end, or ends the program.
class SignalWatch {
  public:
    explicit SignalWatch(Application& app) : app_(app), pipe_(app.loop().context()) {
        if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        pipe_.assign(g_signal_pipe[0]);
        struct sigaction action {};
        action.sa_handler = &on_shutdown_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int sig : kShutdownSignals) ::sigaction(sig, &action, nullptr);
        wait();
    }
    ~SignalWatch() {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        for (int sig : kShutdownSignals) ::sigaction(sig, &action, nullptr);
        asio::error_code ignored;
        pipe_.close(ignored);
        if (g_signal_pipe[1] >= 0) ::close(g_signal_pipe[1]);
        g_signal_pipe[0] = g_signal_pipe[1] = -1;
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

  private:
    void wait() {
        pipe_.async_read_some(asio::buffer(byte_, 1), [this](const asio::error_code& ec, size_t) {
            if (ec) return;
            g_signals_unseen.store(0);
            base::clear_interrupt();
            app_.shutdown_signal();
            wait();
        });
    }

    Application& app_;
    asio::posix::stream_descriptor pipe_;
    unsigned char byte_[1] = {0};
};

}  // namespace

ProgramFolderChoice choose_program_folder(const char* vintor_home,
                                          const std::string& program_path) {
    if (vintor_home && *vintor_home) return {with_slash(absolute(vintor_home)), true};
    const size_t slash = program_path.rfind('/');
    std::string folder =
        slash == std::string::npos ? absolute(".") : program_path.substr(0, slash + 1);
    return {with_slash(folder), false};
}

std::optional<std::string> prepare_program_folder(const std::string& folder) {
    std::string trimmed = folder;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    if (!make_folders(trimmed)) {
        return "cannot create the program folder " + folder + " (" + std::strerror(errno) + ")";
    }
    struct stat st {};
    if (::stat(trimmed.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return "the program folder " + folder + " is not a folder";
    }
    // A real write is the only reliable test (read-only mounts, privileges, ACLs).
    const std::string probe = with_slash(trimmed) + ".write-test." + std::to_string(::getpid());
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        return "the program folder " + folder + " is not writable (" + std::strerror(err) +
               "); the program keeps its settings there: set VINTOR_HOME to a writable folder";
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return std::nullopt;
}

std::string program_file_path(const char* argv0) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) return std::string(buf, static_cast<size_t>(n));
    if (argv0 && ::realpath(argv0, buf)) return buf;
    return absolute(argv0 ? argv0 : "");
}

bool advance_start_counter(const std::string& path, const std::function<void()>& on_first_start) {
    const std::string text = ReadTextFile(path, "0");
    if (text != "0") {
        long long n = base::read_whole_number(text);
        if (n < std::numeric_limits<long long>::max()) ++n;
        WriteTextFile(path, base::write_int(n));
        return false;
    }
    if (on_first_start) on_first_start();
    WriteTextFile(path, "1");
    return true;
}

Application::Application(ProgramKind kind, ServerCoreFactory core_factory,
                         FrontEndFactory front_end_factory)
    : kind_(kind),
      core_factory_(std::move(core_factory)),
      front_end_factory_(std::move(front_end_factory)) {
    program_.kind = kind;
}

Application::~Application() {
    // The window logic goes before the front-end it reports to.
    options_form_.reset();
    main_window_.reset();
    front_end_.reset();
}

void Application::start(const ProgramFolderChoice& folder, const std::string& program_path,
                        std::string_view command_line) {
    const std::string dir = with_slash(folder.folder);
    diag::SetProgramFolder(dir);
    diag::SetUnloading(false);
    diag::SetStarted(true);

    // Last run's trace files go; its info files stay for a look after a crash.
    DeleteFiles(dir + "debugfile.prozesse");
    DeleteFiles(dir + "debugfile.prozesse.*");
    diag::ResetDiagnostics();

    net::Timer_Modul::ResetTimers();

    program_.constants = InitConstants(kind_, dir, program_path, folder.from_env);
    program_.settings.set_folder(dir);
    program_.settings.LoadProxySettings();
    program_.state = ProgramState{};

    program_.settings.LoadSettings(kind_);

    switches_ = ParseCommandLine(command_line);
    front_end_ =
        front_end_factory_ ? front_end_factory_(switches_) : make_front_end(switches_, nullptr);
    // Both off unless their settings ask: the line formats stay as they were.
    front_end_->set_line_times(program_.settings.ConsoleTimestamps());
    if (program_.settings.LogFileTimestamps()) diag::SetLogFilePrefix(&append_line_time_now);
    apply_switches();

    diag::WriteLog("Programmstart");

    advance_start_counter(program_.constants.StartCounterFile, [this] {
        diag::WriteLog("first start");
        SetAutostart(program_.constants.ProgramName, program_.constants.AutostartCommand);
    });

    diag::WriteLog("LoadStandard");
    LoadStandard();

    diag::WriteLog("ready to show me");
    ShowMainForm();

    diag::WriteLog("Start-Prozess ready");
}

void Application::apply_switches() {
    if (switches_.trace_file) diag::SetTraceFile(true);
    if (switches_.log_level != 0) diag::SetLogLevel(switches_.log_level);
    if (switches_.process_info) diag::SetProcessInfo(true);
    program_.state.StartMinimized = switches_.start_minimized;
    program_.state.AutoStartServer = switches_.auto_start_server;
    if (switches_.debug_window) {
        diag::SetDebugWindow(true);
        front_end_->open_debug_window();
        add_open_window([this] { front_end_->close_debug_window(); });
    }
}

void Application::LoadStandard() {
    diag::WriteLog("loading TaskIcon ...");
    task_icon_menu_.tip = program_.constants.ProgramName;
    task_icon_menu_.Zeigen = [this] {
        if (main_window_) main_window_->Zeigen();
    };
    task_icon_menu_.Optionen = [this] { Optionen(); };
    task_icon_menu_.Homepage = [this] { Homepage(); };
    task_icon_menu_.Beenden = [this] { UnloadProgram(); };
    front_end_->open_task_icon(task_icon_menu_);
    add_open_window([this] { front_end_->close_task_icon(); });

    diag::WriteLog("loading MainForm ...");
    main_window_ = std::make_unique<MainWindow>(program_, *front_end_);
    main_window_->Load(core_factory_ ? core_factory_(loop_, program_) : nullptr);
    front_end_->open_main_window(*main_window_);
    add_open_window([this] {
        std::unique_ptr<ServerCore> core = main_window_->close();
        front_end_->close_main_window();
        // Released once the handlers its cancellation queued have run, never inside one of them.
        if (core)
            loop_.post([c = std::shared_ptr<ServerCore>(std::move(core))]() mutable { c.reset(); });
    });
    diag::WriteLog("loading ready");
}

void Application::ShowMainForm() {
    front_end_->show_main_window(program_.state.StartMinimized);
    if (!program_.state.AutoStartServer) return;
    // Without a window nobody would see that the server is not running: the program ends.
    start_must_succeed_ = dynamic_cast<ConsoleFrontEnd*>(front_end_.get()) != nullptr;
    if (ServerCore* core = main_window_->core()) {
        core->OnStartFailed = [this](const std::string& why) { start_failed(why); };
    }
    main_window_->start_command(start_must_succeed_);
    start_must_succeed_ = false;
}

void Application::start_failed(const std::string& why) {
    if (!start_must_succeed_ || exit_status_ != 0) return;
    const std::string text = program_.constants.ProgramName + ": " + why + "\n";
    base::write_all(2, text);
    exit_status_ = 1;
    loop_.post([this] { UnloadProgram(); });
}

void Application::UnloadProgram() {
    if (diag::IsUnloading()) return;
    diag::WriteLog("Unloading now...");
    diag::SetUnloading(true);
    std::vector<std::pair<size_t, std::function<void()>>> windows = std::move(open_windows_);
    open_windows_.clear();
    for (auto& [id, close] : windows) close();
    diag::WriteLog("Exit");
    // The loop ends with the last window, after what the closing queued.
    loop_.post([this] { loop_.stop(); });
}

size_t Application::add_open_window(std::function<void()> close) {
    const size_t id = next_window_id_++;
    open_windows_.emplace_back(id, std::move(close));
    return id;
}

void Application::remove_open_window(size_t id) {
    for (auto it = open_windows_.begin(); it != open_windows_.end(); ++it) {
        if (it->first == id) {
            open_windows_.erase(it);
            return;
        }
    }
}

void Application::Optionen() {
    if (options_form_ || diag::IsUnloading()) return;
    task_icon_menu_.options_enabled = false;
    front_end_->task_icon_changed();
    options_form_ = std::make_unique<OptionsForm>(program_);
    options_form_->OnClosed = [this] { close_options(); };
    options_form_->Form_Load();
    options_window_ = add_open_window([this] { close_options(); });
    front_end_->open_options_dialog(*options_form_);
}

void Application::close_options() {
    if (!options_form_) return;
    remove_open_window(options_window_);
    front_end_->close_options_dialog();
    // The form may be the caller (its Close button); it goes once that call has returned.
    loop_.post([form = std::shared_ptr<OptionsForm>(std::move(options_form_))]() mutable {
        form.reset();
    });
    task_icon_menu_.options_enabled = true;
    front_end_->task_icon_changed();
}

void Application::Homepage() {
    address_opener_.OpenAddress(kHomePage);
}

void Application::shutdown_signal() {
    if (diag::IsUnloading()) return;
    ServerCore* core = main_window_ ? main_window_->core() : nullptr;
    if (stopping_for_signal_ || core == nullptr || main_window_->caption() != "stop game") {
        UnloadProgram();
        return;
    }
    stopping_for_signal_ = true;
    // Ends the program after the main window has heard of the removal.
    std::function<void()> removed = core->OnGameRemoved;
    core->OnGameRemoved = [this, removed] {
        if (removed) removed();
        loop_.post([this] { UnloadProgram(); });
    };
    signal_stop_timer_ = std::make_unique<asio::steady_timer>(
        loop_.context(), std::chrono::milliseconds(kSignalStopWaitMs));
    signal_stop_timer_->async_wait([this](const asio::error_code& ec) {
        if (!ec) UnloadProgram();
    });
    main_window_->mnu_ControlServer_Click();
}

void Application::run() {
    front_end_->run(loop_);
}

int Main(ProgramKind kind, int argc, char** argv, ServerCoreFactory core_factory,
         DesktopFactory desktop) {
    const char* name = program_name(kind);
    // A shutdown signal that arrives before its handler is in place waits for it, so even a very
    // early SIGTERM ends the program in order.
    sigset_t shutdown_signals;
    sigemptyset(&shutdown_signals);
    for (int sig : kShutdownSignals) sigaddset(&shutdown_signals, sig);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &shutdown_signals, &previous);
    if (is_help_request(argc, argv)) {
        std::string usage = usage_text(name);
        std::fwrite(usage.data(), 1, usage.size(), stdout);
        std::fflush(stdout);
        return 0;
    }
    const std::string program_path = program_file_path(argc > 0 ? argv[0] : nullptr);
    const ProgramFolderChoice folder =
        choose_program_folder(std::getenv("VINTOR_HOME"), program_path);
    if (std::optional<std::string> error = prepare_program_folder(folder.folder)) {
        std::fprintf(stderr, "%s: %s\n", name, error->c_str());
        return 1;
    }
    // A closed standard output or peer must never end an unattended server.
    ::signal(SIGPIPE, SIG_IGN);

    Application app(kind, std::move(core_factory), [&desktop](const StartSwitches& switches) {
        return make_front_end(switches, desktop);
    });
    // Registered before start-up, so a signal during it is handled as soon as the loop runs.
    SignalWatch signals(app);
    // A crash or an abort still writes the log lines that wait for the end of their turn.
    base::write_log_output_on_fatal_signals();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    app.start(folder, program_path, command_line_from_args(argc, argv));
    app.run();
    return app.exit_status();
}

}  // namespace shell
