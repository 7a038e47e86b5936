// A real redis-server for tests: started on a free loopback port with nothing kept on disk,
// stopped, paused and resumed by signals, ended with the test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace redis_test {

inline std::string redis_server_path() {
    for (const char* p : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// Binding to port 0 lets the kernel pick an unused port, which getsockname reads back; the socket
// is closed again so that redis-server can bind that port itself.
inline int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

inline bool accepts(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// The port is picked once, in the constructor, so a client given address() finds the server there
// again after stop() and start(). pid_ is the child process, or -1 when there is none.
class RedisServer {
  public:
    RedisServer() : port_(free_port()) {}
    ~RedisServer() { stop(); }

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Starts it (again, on the same port) and waits until it accepts connections; more
    // settings as pairs of words ("--requirepass", "x").
    bool start(const std::vector<std::string>& more = {}) {
        const std::string path = redis_server_path();
        if (path.empty()) return false;
        pid_ = ::fork();
        // The child never leaves this block: execv replaces it, or _exit ends it without running
        // the exit handlers copied from the test program.
        if (pid_ == 0) {
            const std::string port = std::to_string(port_);
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 1);
            ::dup2(quiet, 2);
            std::vector<std::string> words = {
                "redis-server", "--port", port,         "--bind", "127.0.0.1", "--save", "",
                "--appendonly", "no",     "--loglevel", "warning"};
            words.insert(words.end(), more.begin(), more.end());
            std::vector<char*> argv;
            for (std::string& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        // Up to 1000 tries 10 ms apart, so a server that never comes up costs at least 10 seconds.
        // pid_ stays set on failure, and stop() still ends and reaps the child.
        for (int i = 0; i < 1000; ++i) {
            if (accepts(port_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // waitpid returns once the child is gone, so nothing of it listens on the port afterwards. The
    // guard keeps 0 and -1 from kill, where they address many processes, and lets a second stop()
    // do nothing.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // A stopped process keeps its sockets open, so clients meet silence instead of a closed
    // connection.
    void pause() { ::kill(pid_, SIGSTOP); }
    void resume() { ::kill(pid_, SIGCONT); }

  private:
    int port_;
    pid_t pid_ = -1;
};

}  // namespace redis_test
