#include "net/readiness.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace net {

namespace {

// Descriptors handled per turn; more wait for the next turn, so timers and the rest get theirs.
constexpr int kBatch = 256;

}  // namespace

ReadinessSet::ReadinessSet(EventLoop& loop, Handler handler)
    : loop_(loop), handler_(std::move(handler)) {
    fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd_ < 0) return;
    // The loop watches a duplicate, so that the set's own descriptor stays ours to close.
    const int watched = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (watched < 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    watch_ = std::make_unique<asio::posix::stream_descriptor>(loop.context(), watched);
    loop.watch_input(fd_);
    wait();
}

ReadinessSet::~ReadinessSet() {
    if (fd_ >= 0) loop_.unwatch_input(fd_);
    life_.end();
    watch_.reset();  // closes the duplicate and ends its wait
    if (fd_ >= 0) ::close(fd_);
}

bool ReadinessSet::add(int fd, uint64_t token) {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = token;
    return ::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void ReadinessSet::remove(int fd) {
    if (fd_ >= 0) ::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr);
}

void ReadinessSet::wait() {
    if (!watch_ || waiting_) return;
    waiting_ = true;
    watch_->async_wait(asio::posix::descriptor_base::wait_read,
                       [this, life = life_.token()](const std::error_code& ec) {
                           if (!life.alive()) return;
                           waiting_ = false;
                           if (ec) return;
                           collect();
                       });
}

void ReadinessSet::collect() {
    std::array<epoll_event, kBatch> events;
    int n;
    do {
        n = ::epoll_wait(fd_, events.data(), kBatch, 0);
    } while (n < 0 && errno == EINTR);
    const base::Lifetime::Token life = life_.token();
    for (int i = 0; i < n; ++i) {
        const uint32_t e = events[static_cast<size_t>(i)].events;
        uint32_t readiness = 0;
        if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readiness |= kReadable;
        if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) readiness |= kWritable;
        if (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readiness |= kPeerEnded;
        handler_(events[static_cast<size_t>(i)].data.u64, readiness);
        if (!life.alive()) return;
    }
    if (n == kBatch) {
        // More may be ready: look again once the work queued meanwhile has had its turn.
        asio::post(watch_->get_executor(), [this, life] {
            if (life.alive()) collect();
        });
        return;
    }
    wait();
}

}  // namespace net
