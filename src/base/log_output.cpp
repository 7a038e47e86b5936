#include "base/log_output.h"

#include "base/descriptor.h"

#include <signal.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cstdlib>

namespace base {

namespace {

// This thread writes a LogOutput's text, its lock held: a fatal signal's handler runs on the
// thread it interrupted, and must not wait for a lock that thread holds.
thread_local bool t_writing = false;

// The LogOutputs alive now, for the signal handlers. More at once than this are not written in
// an emergency (a program has one console).
constexpr size_t kMostOutputs = 8;
std::array<std::atomic<LogOutput*>, kMostOutputs> g_outputs{};

void enlist(LogOutput* out) {
    for (auto& slot : g_outputs) {
        LogOutput* expected = nullptr;
        if (slot.compare_exchange_strong(expected, out)) return;
    }
}

void delist(LogOutput* out) {
    for (auto& slot : g_outputs) {
        LogOutput* expected = out;
        if (slot.compare_exchange_strong(expected, nullptr)) return;
    }
}

// How long a fatal signal's handler waits for the watch thread to finish a write.
constexpr int kEmergencyWaitMs = 200;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction g_previous[NSIG];

extern "C" void on_fatal_signal(int sig, siginfo_t* info, void*) {
    write_waiting_log_output();
    // The handling there was before takes over: a fault comes again when its instruction runs
    // again; a signal that was sent (abort, kill) is raised again, delivered once this returns.
    ::sigaction(sig, &g_previous[sig], nullptr);
    if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

}  // namespace

LogOutput::LogOutput(int fd, int most_wait_ms) : fd_(fd), most_wait_ms_(most_wait_ms) {
    enlist(this);
    // The watch thread takes no signal: they stay the main thread's.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    watch_thread_ = std::thread([this] { watch(); });
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

LogOutput::~LogOutput() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    watch_thread_.join();
    flush();
    delist(this);
}

void LogOutput::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    write_locked();
}

void LogOutput::write_locked() {
    if (pending_.empty()) return;
    t_writing = true;
    // A failure (a closed pipe) loses the lines, as a write per line would.
    (void)write_all(fd_, pending_);
    t_writing = false;
    pending_.clear();
    if (pending_.capacity() > kKeptCapacity) std::string().swap(pending_);
    writes_.fetch_add(1, std::memory_order_relaxed);
}

void LogOutput::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (pending_.empty()) {
            // Nothing waits: the next add wakes the thread.
            watch_parked_ = true;
            wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            watch_parked_ = false;
            continue;
        }
        // Text waits: the loop has most_wait_ms_ to write it at the end of its turn.
        const uint64_t seen = writes_.load(std::memory_order_relaxed);
        wake_.wait_for(lock, std::chrono::milliseconds(most_wait_ms_), [this] { return stopping_; });
        if (stopping_) break;
        // The loop has not written since: it is held up, and what waits goes out now.
        if (writes_.load(std::memory_order_relaxed) == seen) write_locked();
    }
}

void LogOutput::write_in_emergency() noexcept {
    if (t_writing) return;  // interrupted inside the write: nothing else waits
    if (adding_.load(std::memory_order_relaxed)) {
        // Interrupted inside add: the lock stays held; the text so far goes out as it is.
        (void)write_all(fd_, pending_);
        return;
    }
    for (int waited = 0; waited < kEmergencyWaitMs; ++waited) {
        if (mutex_.try_lock()) {
            (void)write_all(fd_, pending_);
            pending_.clear();
            mutex_.unlock();
            return;
        }
        const timespec ms{0, 1000 * 1000};
        ::nanosleep(&ms, nullptr);
    }
    // The watch thread's write does not end (a console nobody reads): this one may not either.
    (void)write_all(fd_, pending_);
}

void write_waiting_log_output() noexcept {
    for (auto& slot : g_outputs) {
        if (LogOutput* out = slot.load()) out->write_in_emergency();
    }
}

void write_log_output_on_fatal_signals() {
    static bool installed = false;
    if (installed) return;  // the handlers there were before stay the ones taken over from
    installed = true;
    // A handler that runs on a stack of its own still runs when the fault is a full stack.
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        static constexpr size_t kSize = 64 * 1024;
        static void* kept = std::malloc(kSize);  // for the program's life
        stack_t own{};
        own.ss_sp = kept;
        own.ss_size = kSize;
        if (own.ss_sp != nullptr) ::sigaltstack(&own, nullptr);
    }
    struct sigaction action {};
    action.sa_sigaction = &on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (int sig : kFatalSignals) ::sigaction(sig, &action, &g_previous[sig]);
}

}  // namespace base
