#include "shell/open_address.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>

#include "base/diagnostics.h"

extern char** environ;

namespace shell {

AddressOpener::~AddressOpener() {
    // Whatever still runs is left to itself; its exit status is no longer wanted.
    reap();
}

bool AddressOpener::OpenAddress(const std::string& address) {
    if (!child_signal_) {
        // Listening for SIGCHLD before the first child starts, so none ends unnoticed.
        child_signal_ = std::make_unique<asio::signal_set>(loop_.context(), SIGCHLD);
        wait_for_children();
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The browser's chatter must not mix into the program's own output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and no blocked signals.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The address is one argument of its own; it never passes through a shell.
    std::string program = opener_;
    std::string argument = address;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        diag::WriteLog("OpenAddress: cannot start " + opener_);
        return false;
    }
    children_.push_back(pid);
    return true;
}

void AddressOpener::wait_for_children() {
    child_signal_->async_wait([this](const asio::error_code& ec, int) {
        if (ec) return;
        reap();
        wait_for_children();
    });
}

void AddressOpener::reap() {
    children_.erase(std::remove_if(children_.begin(), children_.end(),
                                   [](pid_t pid) {
                                       int status = 0;
                                       return ::waitpid(pid, &status, WNOHANG) != 0;
                                   }),
                    children_.end());
}

}  // namespace shell
