// Runs the GLib main context, on which Qt's event dispatcher sits on Linux, from the program's
// asio event loop: one thread and one loop for sockets, timers and window events alike.
//
// Qt's window-system events are processed by the platform's own dispatcher, so that dispatcher
// stays; what changes is who waits. Instead of blocking in GLib's poll, each round prepares the
// context, hands the descriptors it wants to a private epoll set that asio waits on (one
// descriptor, never touched otherwise), arms an asio timer for GLib's time-out, and on either
// checks and dispatches. Nothing polls while the program is idle.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

namespace desktop {

class GlibPump {
  public:
    explicit GlibPump(asio::io_context& io);
    ~GlibPump();
    GlibPump(const GlibPump&) = delete;
    GlibPump& operator=(const GlibPump&) = delete;

    // False when the epoll set could not be made; the pump then does nothing.
    bool ok() const { return epoll_.is_open(); }

    // Takes the default main context for this thread and starts the rounds.
    void start();
    // Stops the rounds and gives the context back; nothing is dispatched afterwards.
    void stop();

    // Something outside a dispatch changed what GLib waits for (a source attached or a Qt
    // timer started from an asio handler: GLib does not wake its own thread for that): the
    // waiting round is cut short and a new one prepared. Every change made from outside a
    // dispatch must be followed by a wake.
    void wake();

    // Called around each dispatch: before (awake) and when the pump goes idle (about to block).
    std::function<void()> on_awake;
    std::function<void()> on_about_to_block;

    // Rounds run so far (tests and measurements).
    uint64_t rounds() const { return rounds_; }
    bool dispatching() const { return dispatching_; }

  private:
    void prepare_round();
    void finish_round(uint64_t round);
    void sync_epoll(int count);

    asio::io_context& io_;
    GMainContext* context_ = nullptr;
    bool owner_ = false;
    bool running_ = false;
    bool dispatching_ = false;
    asio::posix::stream_descriptor epoll_;
    asio::steady_timer timer_;
    std::vector<GPollFD> fds_;
    int fd_count_ = 0;
    std::vector<int> watched_;  // descriptors now in the epoll set
    gint max_priority_ = 0;
    uint64_t round_ = 0;  // the round whose completions count
    uint64_t rounds_ = 0;
    bool waiting_ = false;
    bool wake_pending_ = false;
};

}  // namespace desktop
