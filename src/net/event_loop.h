// The program's single event loop: one io_context run on the main thread; everything (socket
// completions, timer ticks, signals, UI events) is handled on it one at a time.
#pragma once

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <cstdint>
#include <functional>

namespace net {

class EventLoop {
public:
    EventLoop() = default;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    asio::io_context& context() { return io_; }

    // Runs until stop() is called; work may be posted before and during the run.
    void run() {
        auto guard = asio::make_work_guard(io_);
        io_.restart();
        io_.run();
    }
    // Runs handlers that are ready now, without waiting (tests).
    size_t poll() {
        io_.restart();
        return io_.poll();
    }
    // Runs for at most `ms` milliseconds or until stop() (tests).
    void run_for(int64_t ms) {
        auto guard = asio::make_work_guard(io_);
        io_.restart();
        io_.run_for(std::chrono::milliseconds(ms));
    }
    void stop() { io_.stop(); }
    bool stopped() const { return io_.stopped(); }

    // Runs fn later on the loop, after the current handler returns.
    void post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

    // The loop's clock in milliseconds (monotonic).
    int64_t now_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

private:
    asio::io_context io_;
};

}  // namespace net
