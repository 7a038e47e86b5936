// The program's single event loop: one io_context run on the main thread; everything (socket
// completions, timer ticks, signals, UI events) is handled on it one at a time.
#pragma once

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace net {

class SendBatch;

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

    // Descriptors whose readiness means requests wait to be read (the connections' readiness
    // sets); work that runs long in one turn asks input_waiting() and yields when it says so.
    void watch_input(int fd) { input_.push_back({fd, POLLIN, 0}); }
    void unwatch_input(int fd) {
        input_.erase(std::remove_if(input_.begin(), input_.end(),
                                    [fd](const pollfd& p) { return p.fd == fd; }),
                     input_.end());
    }
    // Whether a watched descriptor has something to report. A system call: ask it every few
    // pieces of work, not after each.
    bool input_waiting() {
        if (input_.empty()) return false;
        for (pollfd& p : input_) p.revents = 0;
        return ::poll(input_.data(), input_.size(), 0) > 0;
    }

    // The batch the sends of one pass join (see SendBatch), made on first use; null when
    // batched sends are off or the kernel offers no ring for them.
    SendBatch* send_batch();
    // Turns batched sends on or off (on unless the program's setting says otherwise, see
    // SendBatch::on_by_default). Not while a scope is open.
    void batch_sends(bool on);

    // The loop's clock in milliseconds (monotonic).
    int64_t now_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

private:
    asio::io_context io_;
    std::vector<pollfd> input_;
    std::shared_ptr<SendBatch> send_batch_;  // shared_ptr: the type is not complete here
    int batch_state_ = 0;                    // 0 not yet asked, 1 on, -1 off or no ring
};

}  // namespace net
