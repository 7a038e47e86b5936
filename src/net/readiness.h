// A set of descriptors watched for readiness, edge-triggered, inside the program's event loop.
// Each descriptor is added once for both directions and never touched again: a connection costs
// no system call for waiting, and one turn of the loop learns about every ready connection with
// a single call. The loop itself watches only the set; work that runs long in one turn asks the
// loop whether the set has anything to report (EventLoop::input_waiting).
#pragma once

#include "base/lifetime.h"
#include "net/event_loop.h"

#include <asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace net {

class ReadinessSet {
  public:
    // Readiness as the set reports it.
    static constexpr uint32_t kReadable = 1;  // data, the peer's end, or an error to read
    static constexpr uint32_t kWritable = 2;  // room to send, or an error to hear from a send
    // With kReadable: the peer has ended its side (or the connection failed), so what is left to
    // read ends in the end of the data, which no further readiness will announce.
    static constexpr uint32_t kPeerEnded = 4;

    // Called on the loop for every descriptor that became ready, with the token it was added
    // under. Tokens of descriptors removed meanwhile may still come once: the owner checks them.
    using Handler = std::function<void(uint64_t token, uint32_t readiness)>;

    ReadinessSet(EventLoop& loop, Handler handler);
    ~ReadinessSet();
    ReadinessSet(const ReadinessSet&) = delete;
    ReadinessSet& operator=(const ReadinessSet&) = delete;

    // False (errno set) when the platform has no such set; nothing is watched then.
    bool ok() const { return fd_ >= 0; }
    // Watches fd from now on; readiness that is there already is reported too. False with
    // errno set when it cannot be watched.
    bool add(int fd, uint64_t token);
    // Closing the descriptor ends its watch as well; this is for one that stays open.
    void remove(int fd);

  private:
    void wait();
    void collect();

    EventLoop& loop_;
    int fd_ = -1;
    Handler handler_;
    std::unique_ptr<asio::posix::stream_descriptor> watch_;
    base::Lifetime life_;  // ends with this object; checked after the handler ran
    bool waiting_ = false;
};

}  // namespace net
