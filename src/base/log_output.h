// Log lines for a descriptor (the console) gathered in memory and written together: the lines of
// one turn of the event loop leave in one write once its work is done, instead of one write per
// line (a busy relay logs a line for every request). No line waits long or is lost: a watch
// thread writes what has waited for kMostWaitMs while the loop is held up (a script that runs
// away), and a fatal signal, an abort or a forced end writes what is left first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace base {

class LogOutput {
  public:
    // How long lines may wait for the write of their turn before the watch thread writes them.
    static constexpr int kMostWaitMs = 20;
    // The buffer, grown beyond this by a long line, is given back once written.
    static constexpr size_t kKeptCapacity = 64 * 1024;

    // most_wait_ms: how long lines may wait before the watch thread writes them (tests).
    explicit LogOutput(int fd, int most_wait_ms = kMostWaitMs);
    // Writes what is left.
    ~LogOutput();
    LogOutput(const LogOutput&) = delete;
    LogOutput& operator=(const LogOutput&) = delete;

    // Adds text to what waits: build(std::string&) appends it. Written by the next flush, or by
    // the watch thread once it has waited for kMostWaitMs.
    template <class Build>
    void add(Build&& build) {
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            adding_.store(true, std::memory_order_relaxed);
            build(pending_);
            adding_.store(false, std::memory_order_relaxed);
            wake = watch_parked_ && !pending_.empty();
        }
        if (wake) wake_.notify_one();
    }
    // Writes everything that waits, now.
    void flush();
    int fd() const { return fd_; }
    // Writes taken so far (by flush and by the watch thread).
    uint64_t writes() const { return writes_.load(std::memory_order_relaxed); }

    // For a fatal signal's handler: writes what waits without waiting long for the watch
    // thread (and not at all when the signal came from inside add).
    void write_in_emergency() noexcept;

  private:
    void write_locked();
    void watch();

    const int fd_;
    const int most_wait_ms_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string pending_;           // under mutex_
    bool watch_parked_ = false;     // under mutex_: the watch thread waits for text to come
    bool stopping_ = false;         // under mutex_
    std::atomic<bool> adding_{false};
    std::atomic<uint64_t> writes_{0};
    std::thread watch_thread_;
};

// Writes what every LogOutput of the program holds; for a signal handler or just before _exit.
void write_waiting_log_output() noexcept;

// From now on SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT (abort) first write what every LogOutput
// holds, then go on to the handling they had before (the default: the program ends).
void write_log_output_on_fatal_signals();

}  // namespace base
