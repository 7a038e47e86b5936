#include "net/send_batch.h"

#include "net/event_loop.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef VINTOR_HAS_URING
#include <liburing.h>
#endif

namespace net {

namespace {

// A plain send of what the ring could not take: its result in the ring's terms.
int send_once(int fd, const char* data, size_t size) {
    ssize_t n;
    do {
        n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n >= 0 ? static_cast<int>(n) : -errno;
}

}  // namespace

SendBatch* EventLoop::send_batch() {
    if (batch_state_ == 0) {
        batch_state_ = -1;
        if (SendBatch::on_by_default()) {
            send_batch_ = SendBatch::open();
            if (send_batch_) batch_state_ = 1;
        }
    }
    return send_batch_.get();
}

void EventLoop::batch_sends(bool on) {
    if (!on) {
        send_batch_.reset();
        batch_state_ = -1;
        return;
    }
    if (batch_state_ == 1) return;
    send_batch_ = SendBatch::open();
    batch_state_ = send_batch_ ? 1 : -1;
}

bool SendBatch::on_by_default() {
    // The tests run both ways: VINTOR_SENDBATCH=0 in their environment turns it off.
    const char* value = std::getenv("VINTOR_SENDBATCH");
    return value == nullptr || std::strcmp(value, "0") != 0;
}

SendBatch::Scope::Scope(EventLoop& loop) : batch_(loop.send_batch()) {
    if (batch_) ++batch_->depth_;
}

SendBatch::Scope::~Scope() {
    if (!batch_) return;
    if (--batch_->depth_ == 0) batch_->submit();
}

std::unique_ptr<SendBatch> SendBatch::open() {
#ifdef VINTOR_HAS_URING
    auto ring = std::make_unique<io_uring>();
    // One thread submits and reaps; completions are only ever taken right after a submission.
    int rc = io_uring_queue_init(kRingEntries, ring.get(),
                                 IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN);
    // Kernels before 6.0 know neither flag.
    if (rc == -EINVAL) rc = io_uring_queue_init(kRingEntries, ring.get(), 0);
    if (rc < 0) {
        errno = -rc;
        return nullptr;
    }
    std::unique_ptr<SendBatch> batch(new SendBatch);
    batch->ring_ = ring.release();
    batch->entries_.reserve(kRingEntries);
    if (!batch->answers_at_once()) {
        errno = ENOTSUP;
        return nullptr;
    }
    return batch;
#else
    errno = ENOSYS;
    return nullptr;
#endif
}

SendBatch::~SendBatch() {
    // Nothing queued can be left (every scope has ended); what is, is sent.
    submit();
    close_ring();
}

bool SendBatch::answers_at_once() {
#ifdef VINTOR_HAS_URING
    // A socket pair whose one end has no room left: the ring must answer a send to it within
    // the submission. A kernel that would wait for the room instead is not used.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    const int small = 4096;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string chunk(4096, 'x');
    while (::send(pair[0], chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    struct Quiet : Sender {
        void batch_sent(uint64_t, std::string_view, int) override {}
    } quiet;
    std::vector<Entry> probe{{&quiet, 0, pair[0], 0, chunk.size(), 0}};
    const bool taken = submit_part(probe, chunk.data(), 0, 1);
    ::close(pair[0]);
    ::close(pair[1]);
    return taken && ring_ != nullptr && probe[0].result == -EAGAIN;
#else
    return false;
#endif
}

void SendBatch::close_ring() {
#ifdef VINTOR_HAS_URING
    if (ring_ == nullptr) return;
    io_uring_queue_exit(ring_);
    delete ring_;
    ring_ = nullptr;
#endif
}

bool SendBatch::add(Sender& sender, uint64_t tag, int fd, std::string_view data) {
    if (!collecting() || data.empty() || data.size() > kMostPieceBytes || fd < 0) return false;
    // A pass hands many streams the same lines: a run of equal pieces is copied once.
    size_t at = bytes_.size();
    if (!entries_.empty()) {
        const Entry& last = entries_.back();
        if (last.size == data.size() &&
            std::memcmp(bytes_.data() + last.at, data.data(), data.size()) == 0)
            at = last.at;
    }
    if (at == bytes_.size()) bytes_.append(data);
    entries_.push_back({&sender, tag, fd, at, data.size(), 0});
    if (entries_.size() >= kRingEntries && !submitting_now_) submit();
    return true;
}

void SendBatch::send_early(const Sender& sender, uint64_t tag) {
    for (Entry& e : entries_) {
        if (e.sender != &sender || e.tag != tag) continue;
        e.sender = nullptr;
        send_once(e.fd, bytes_.data() + e.at, e.size);
    }
    // Those being submitted have been offered already.
    for (Entry& e : submitting_)
        if (e.sender == &sender && e.tag == tag) e.sender = nullptr;
}

void SendBatch::drop_all(const Sender& sender) {
    for (Entry& e : entries_)
        if (e.sender == &sender) e.sender = nullptr;
    for (Entry& e : submitting_)
        if (e.sender == &sender) e.sender = nullptr;
}

void SendBatch::submit() {
    if (submitting_now_ || entries_.empty()) return;
    submitting_now_ = true;
    // What the senders queue while they hear of these (none do so far) waits for the next one.
    submitting_.swap(entries_);
    std::string bytes;
    bytes.swap(bytes_);
    size_t from = 0;
    while (from < submitting_.size()) {
        const size_t to = std::min(submitting_.size(), from + kRingEntries);
        if (!submit_part(submitting_, bytes.data(), from, to)) {
            for (size_t i = from; i < submitting_.size(); ++i) {
                Entry& e = submitting_[i];
                if (e.sender) e.result = send_once(e.fd, bytes.data() + e.at, e.size);
            }
            break;
        }
        from = to;
    }
    // A sender may drop another's entry (a socket closing) while it hears of its own.
    for (size_t i = 0; i < submitting_.size(); ++i) {
        Entry& e = submitting_[i];
        if (Sender* sender = e.sender) {
            e.sender = nullptr;
            sender->batch_sent(e.tag, std::string_view(bytes.data() + e.at, e.size), e.result);
        }
    }
    submitting_.clear();
    if (bytes.capacity() <= kKeepBytes && bytes_.empty()) {
        bytes.clear();
        bytes_.swap(bytes);
    }
    submitting_now_ = false;
}

bool SendBatch::submit_part(std::vector<Entry>& entries, const char* bytes, size_t from,
                            size_t to) {
#ifdef VINTOR_HAS_URING
    if (ring_ == nullptr) return false;
    unsigned wanted = 0;
    for (size_t i = from; i < to; ++i) {
        Entry& e = entries[i];
        if (!e.sender) continue;
        io_uring_sqe* sqe = io_uring_get_sqe(ring_);
        if (sqe == nullptr) {
            // Cannot be (the ring is empty between submissions); nothing was submitted yet.
            close_ring();
            return false;
        }
        // Without waiting: a socket without room says so at once (-EAGAIN) instead of the ring
        // waiting for its room, so that the bytes are needed only until the submission returns.
        io_uring_prep_send(sqe, e.fd, bytes + e.at, e.size, MSG_NOSIGNAL | MSG_DONTWAIT);
        io_uring_sqe_set_data64(sqe, i);
        e.result = -EINPROGRESS;
        ++wanted;
    }
    if (wanted == 0) return true;
    int rc;
    do {
        rc = io_uring_submit(ring_);
    } while (rc == -EINTR);
    if (rc < 0) {
        // Nothing was taken; the ring goes, so that what it holds is never issued.
        close_ring();
        return false;
    }
    unsigned seen = 0;
    io_uring_cqe* cqe;
    unsigned head;
    io_uring_for_each_cqe(ring_, head, cqe) {
        const uint64_t i = io_uring_cqe_get_data64(cqe);
        if (i >= from && i < to) entries[i].result = cqe->res;
        ++seen;
    }
    io_uring_cq_advance(ring_, seen);
    if (seen < wanted) {
        // Each send completes within the submission; one that did not is cancelled with the
        // ring (the bytes are still there meanwhile), and its connection hears a failure, as
        // nobody can tell what of it went out.
        close_ring();
        for (size_t i = from; i < to; ++i)
            if (entries[i].result == -EINPROGRESS) entries[i].result = -ECANCELED;
    }
    return true;
#else
    (void)entries;
    (void)bytes;
    (void)from;
    (void)to;
    return false;
#endif
}

}  // namespace net
