// Cost of one main-window log line once the log box is full: the box rule alone, the main window
// with a front-end that shows the box, and the main window with the console front-end (output
// to /dev/null), which keeps no box.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "shell/console_front_end.h"
#include "shell/log_text.h"
#include "shell/main_window.h"

namespace {

// A ping's log line is about this long.
const std::string kLine = "ping from 127.0.0.1:54321 answered";

void BM_AddTextFullBox(benchmark::State& state) {
    std::string box;
    while (box.size() < shell::kLogBoxLimit - 100) shell::AddText(box, kLine);
    for (auto _ : state) {
        shell::AddText(box, kLine);
        benchmark::DoNotOptimize(box.data());
    }
}
BENCHMARK(BM_AddTextFullBox);

// Shows the box, as the desktop front-end does, but draws nothing.
class ShowingFrontEnd : public shell::FrontEnd {
  public:
    void open_debug_window() override {}
    void close_debug_window() override {}
    void open_task_icon(const shell::TaskIconMenu&) override {}
    void close_task_icon() override {}
    void open_main_window(shell::MainWindow&) override {}
    void show_main_window(bool) override {}
    void main_window_log(std::string_view text, const shell::LogBoxChange&) override {
        benchmark::DoNotOptimize(text.data());
    }
    void main_window_caption(std::string_view) override {}
    void close_main_window() override {}
};

template <class Front>
void run_main_window(benchmark::State& state, Front& front) {
    shell::Program program;
    program.kind = shell::ProgramKind::relay;
    shell::MainWindow window(program, front);
    for (int i = 0; i < 2000; ++i) window.LogText(kLine);
    for (auto _ : state) window.LogText(kLine);
}

void BM_MainWindowShowingFrontEnd(benchmark::State& state) {
    ShowingFrontEnd front;
    run_main_window(state, front);
}
BENCHMARK(BM_MainWindowShowingFrontEnd);

void BM_MainWindowConsoleFrontEnd(benchmark::State& state) {
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    {
        shell::ConsoleFrontEnd front(null_fd, null_fd, -1);
        run_main_window(state, front);
    }
    ::close(null_fd);
}
BENCHMARK(BM_MainWindowConsoleFrontEnd);

}  // namespace

BENCHMARK_MAIN();
