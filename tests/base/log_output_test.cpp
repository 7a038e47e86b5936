#include "base/log_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace base {
namespace {

// Long enough that the watch thread never writes while a test looks.
constexpr int kNeverMs = 3600 * 1000;

struct Pipe {
    Pipe() { EXPECT_EQ(::pipe(fd), 0); }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void close_write() {
        ::close(fd[1]);
        fd[1] = -1;
    }
    // What arrives until the writing end is closed.
    std::string read_to_end() {
        std::string out;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
        return out;
    }
    // The next bytes that arrive (waiting for them, at most a minute).
    std::string read_next() {
        pollfd p{fd[0], POLLIN, 0};
        if (::poll(&p, 1, 60 * 1000) != 1) return {};
        char buffer[4096];
        const ssize_t n = ::read(fd[0], buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    int fd[2] = {-1, -1};
};

void add_line(LogOutput& out, const std::string& line) {
    out.add([&](std::string& text) { text += line + "\n"; });
}

TEST(LogOutput, LinesWaitForTheFlushAndLeaveInOneWrite) {
    Pipe pipe;
    {
        LogOutput out(pipe.fd[1], kNeverMs);
        add_line(out, "one");
        add_line(out, "two");
        add_line(out, "three");
        EXPECT_EQ(out.writes(), 0u);
        out.flush();
        EXPECT_EQ(out.writes(), 1u);
        EXPECT_EQ(pipe.read_next(), "one\ntwo\nthree\n");
        out.flush();  // nothing waits: no write
        EXPECT_EQ(out.writes(), 1u);
        // What is left when the output ends is written then.
        add_line(out, "last");
    }
    pipe.close_write();
    EXPECT_EQ(pipe.read_to_end(), "last\n");
}

// Nobody flushes (the loop is held up): the watch thread writes what waits.
TEST(LogOutput, LinesOfAHeldUpLoopGoOutWithoutAFlush) {
    Pipe pipe;
    LogOutput out(pipe.fd[1]);
    add_line(out, "before the long run");
    EXPECT_EQ(pipe.read_next(), "before the long run\n");
    // Again after the thread found nothing to do.
    add_line(out, "and later");
    EXPECT_EQ(pipe.read_next(), "and later\n");
}

// A program that dies of a fault or an abort writes what waited first.
TEST(LogOutput, AFatalSignalWritesWhatWaits) {
    struct Case {
        const char* name;
        void (*die)();
    };
    const Case cases[] = {
        {"abort", [] { ::abort(); }},
        {"fault",
         [] {
             // A page that may not be read: a fault no sanitizer catches before the kernel.
             void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             (void)*static_cast<volatile int*>(page);
         }},
        {"sent signal", [] { ::raise(SIGBUS); }},
    };
    for (const Case& c : cases) {
        Pipe pipe;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A sanitizer's report of the end is not this test's output.
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 2);
            LogOutput out(pipe.fd[1], kNeverMs);
            write_log_output_on_fatal_signals();
            add_line(out, "last words");
            c.die();
            ::_exit(0);  // not reached
        }
        pipe.close_write();
        EXPECT_EQ(pipe.read_to_end(), "last words\n") << c.name;
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Ended by the signal's usual handling (or, under a sanitizer, by its report).
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))
            << c.name;
    }
}

}  // namespace
}  // namespace base
