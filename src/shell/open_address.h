// Opening an address in the user's web browser: xdg-open runs as a child process with the
// address as its one argument, and is reaped when it ends.
#pragma once

#include <sys/types.h>

// Standard headers first: asio settles its allocation functions on what they define.
#include <memory>
#include <string>
#include <vector>

#include <asio/signal_set.hpp>

#include "net/event_loop.h"

namespace shell {

class AddressOpener {
  public:
    // `opener` is the program that is handed the address (xdg-open unless tests say else).
    explicit AddressOpener(net::EventLoop& loop, std::string opener = "xdg-open")
        : loop_(loop), opener_(std::move(opener)) {}
    ~AddressOpener();
    AddressOpener(const AddressOpener&) = delete;
    AddressOpener& operator=(const AddressOpener&) = delete;

    // OpenAddress: starts the opener; false when it could not be started.
    bool OpenAddress(const std::string& address);

    // Children started and not yet reaped.
    size_t running() const { return children_.size(); }

  private:
    void wait_for_children();
    void reap();

    net::EventLoop& loop_;
    std::string opener_;
    std::unique_ptr<asio::signal_set> child_signal_;
    std::vector<pid_t> children_;
};

}  // namespace shell
