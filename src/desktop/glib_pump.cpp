#include "desktop/glib_pump.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <asio/post.hpp>

namespace desktop {

GlibPump::GlibPump(asio::io_context& io) : io_(io), epoll_(io), timer_(io) {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd >= 0) epoll_.assign(fd);
}

GlibPump::~GlibPump() {
    stop();
}

void GlibPump::start() {
    if (running_ || !ok()) return;
    context_ = g_main_context_default();
    owner_ = g_main_context_acquire(context_);
    if (!owner_) return;  // another thread runs it; nothing to drive from here
    running_ = true;
    prepare_round();
}

void GlibPump::stop() {
    if (!running_) return;
    running_ = false;
    ++round_;
    asio::error_code ignored;
    epoll_.cancel(ignored);
    timer_.cancel();
    waiting_ = false;
    if (owner_) g_main_context_release(context_);
    owner_ = false;
}

void GlibPump::wake() {
    // One wake-up per round is enough: the next round sees every change made before it.
    if (!running_ || dispatching_ || wake_pending_) return;
    wake_pending_ = true;
    g_main_context_wakeup(context_);
}

void GlibPump::sync_epoll(int count) {
    std::vector<int> now;
    now.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const int fd = fds_[i].fd;
        if (fd < 0) continue;
        uint32_t events = 0;
        // GLib may list one descriptor more than once; epoll holds it once with every wish.
        for (int j = 0; j < count; ++j) {
            if (fds_[j].fd != fd) continue;
            if (j < i) {
                events = UINT32_MAX;  // seen already
                break;
            }
            if (fds_[j].events & G_IO_IN) events |= EPOLLIN;
            if (fds_[j].events & G_IO_OUT) events |= EPOLLOUT;
            if (fds_[j].events & G_IO_PRI) events |= EPOLLPRI;
        }
        if (events == UINT32_MAX) continue;
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        // Modified every round rather than remembered: a descriptor closed and opened again
        // under the same number has silently left the set and must come back.
        const int epfd = epoll_.native_handle();
        if (::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT)
            ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
        now.push_back(fd);
    }
    for (int fd : watched_) {
        if (std::find(now.begin(), now.end(), fd) == now.end())
            ::epoll_ctl(epoll_.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
    }
    watched_ = std::move(now);
}

void GlibPump::prepare_round() {
    if (!running_) return;
    const uint64_t round = ++round_;
    g_main_context_prepare(context_, &max_priority_);
    gint timeout = -1;
    gint count = 0;
    if (fds_.empty()) fds_.resize(8);
    while ((count = g_main_context_query(context_, max_priority_, &timeout, fds_.data(),
                                         static_cast<gint>(fds_.size()))) >
           static_cast<gint>(fds_.size()))
        fds_.resize(static_cast<size_t>(count));
    fd_count_ = count;
    sync_epoll(count);

    for (int i = 0; i < count; ++i) fds_[i].revents = 0;
    if (timeout == 0 || (count > 0 && g_poll(fds_.data(), static_cast<guint>(count), 0) > 0)) {
        // Work is ready now; it runs after whatever else the loop has queued.
        asio::post(io_, [this, round] { finish_round(round); });
        return;
    }
    if (on_about_to_block) on_about_to_block();
    waiting_ = true;
    epoll_.async_wait(asio::posix::stream_descriptor::wait_read,
                      [this, round](const asio::error_code& ec) {
                          if (!ec) finish_round(round);
                      });
    if (timeout > 0) {
        timer_.expires_after(std::chrono::milliseconds(timeout));
        timer_.async_wait([this, round](const asio::error_code& ec) {
            if (!ec) finish_round(round);
        });
    }
}

void GlibPump::finish_round(uint64_t round) {
    if (!running_ || round != round_) return;
    ++round_;  // the other wait of this round no longer counts
    if (waiting_) {
        waiting_ = false;
        asio::error_code ignored;
        epoll_.cancel(ignored);
        timer_.cancel();
    }
    wake_pending_ = false;
    for (int i = 0; i < fd_count_; ++i) fds_[i].revents = 0;
    if (fd_count_ > 0) g_poll(fds_.data(), static_cast<guint>(fd_count_), 0);
    if (on_awake) on_awake();
    if (g_main_context_check(context_, max_priority_, fds_.data(), fd_count_)) {
        dispatching_ = true;
        g_main_context_dispatch(context_);
        dispatching_ = false;
    }
    ++rounds_;
    prepare_round();
}

}  // namespace desktop
