// Sends handed to the kernel together: while a pass over many streams runs inside a
// SendBatch::Scope, the sockets queue their sends here, and the kernel gets them through one
// io_uring submission per ring's worth when the pass ends, instead of one system call per stream.
// Where the kernel offers no io_uring (or the program turns batching off) nothing is queued and
// every send goes out at once, as it always did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct io_uring;

namespace net {

class EventLoop;

class SendBatch {
  public:
    // Who queued a send hears how it went.
    class Sender {
      public:
        // result: the bytes the socket took (possibly fewer than data holds), or -errno
        // (-EAGAIN: no room). data: what was queued, valid during the call only.
        virtual void batch_sent(uint64_t tag, std::string_view data, int result) = 0;

      protected:
        ~Sender() = default;
    };

    // Holds sends back while it lives (scopes nest; the outermost one's end submits them).
    // Without a batch (off, or no ring) it does nothing.
    class Scope {
      public:
        explicit Scope(EventLoop& loop);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        SendBatch* batch_;
    };

    // Sends per submission: a pass over more streams submits every this many.
    static constexpr unsigned kRingEntries = 256;
    // A larger piece is sent at once: copying it costs more than the system call saved.
    static constexpr size_t kMostPieceBytes = 16 * 1024;
    // Room of the copied pieces kept between passes; a pass of many distinct pieces gives the
    // rest back.
    static constexpr size_t kKeepBytes = 256 * 1024;

    // Whether loops batch their sends unless told otherwise: yes, but with VINTOR_SENDBATCH=0 in
    // the environment (so that every test can run both ways).
    static bool on_by_default();
    // A batch on a ring of its own; null (errno set) where the kernel offers none.
    static std::unique_ptr<SendBatch> open();
    ~SendBatch();
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;

    // Whether a scope is open: sends may be queued.
    bool collecting() const { return depth_ > 0 && ring_ != nullptr; }
    // Queues a send of data on fd, copied; false (nothing queued) when no scope is open, the
    // piece is empty or too large, or the ring failed: the caller sends it itself. The sender
    // hears batch_sent before the outermost scope has ended, maybe from inside a later add.
    bool add(Sender& sender, uint64_t tag, int fd, std::string_view data);
    // Offers what sender queued under tag to its socket now, with a plain send, and forgets it:
    // the socket is about to close. Its sender hears nothing of it.
    void send_early(const Sender& sender, uint64_t tag);
    // Forgets everything sender queued (it is going away).
    void drop_all(const Sender& sender);
    // Hands every queued send to the kernel now and tells the senders.
    void submit();
    // Sends waiting for the next submission (tests).
    size_t queued() const { return entries_.size(); }

  private:
    struct Entry {
        Sender* sender;  // null once dropped
        uint64_t tag;
        int fd;
        size_t at;  // of the copied bytes
        size_t size;
        int result;
    };

    SendBatch() = default;
    // Submits entries [from, to) (at most a ring's worth, their bytes in `bytes`) and fills in
    // their results; false when the ring failed before taking them (they are sent one call
    // each, and so is everything after them).
    bool submit_part(std::vector<Entry>& entries, const char* bytes, size_t from, size_t to);
    void close_ring();
    // Whether the ring answers a send to a socket without room at once (-EAGAIN), as every
    // send of a batch relies on; kernels that would wait for the room are not used.
    bool answers_at_once();

    io_uring* ring_ = nullptr;
    int depth_ = 0;
    std::vector<Entry> entries_;
    std::vector<Entry> submitting_;  // kept for its room
    std::string bytes_;              // the queued pieces; one copy for a run of equal ones
    bool submitting_now_ = false;
};

}  // namespace net
