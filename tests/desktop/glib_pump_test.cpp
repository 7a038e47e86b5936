/*
 * Checks that GLib sources and asio handlers run side by side on one net::EventLoop when a
 * GlibPump is built on its context. The fixture starts the pump, a test attaches sources and runs
 * the loop in short slices, and teardown stops the pump before removing them. A source attached
 * outside a GLib dispatch needs pump.wake() to be noticed. Callbacks report through locals of the
 * test body, whose address they get as data.
 */
#include "desktop/glib_pump.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <chrono>
#include <vector>

#include "net/event_loop.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

struct Pipe {
    // Non-blocking, so a read from the empty pipe returns -1 instead of stalling the loop. EXPECT
    // stands here because a fatal ASSERT returns from its function, which a constructor does not
    // allow.
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void put(const char* bytes) { EXPECT_GT(::write(fds[1], bytes, strlen(bytes)), 0); }
    int fds[2];
};

// Runs the loop until done() or the time is up.
template <typename Done>
void run_until(net::EventLoop& loop, Done done, int max_ms = 3000) {
    // Adds up the slices asked for, not measured time: 3000 means at most 300 runs of 10 ms. A
    // time-out is not reported, so callers check their condition again afterwards.
    for (int waited = 0; waited < max_ms && !done(); waited += 10) loop.run_for(10);
}

class GlibPumpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pump.ok());
        pump.start();
    }
    void TearDown() override {
        pump.stop();
        // A source whose callback returned G_SOURCE_REMOVE must not be listed here: GLib has
        // already dropped its id.
        for (guint id : sources) g_source_remove(id);
    }
    // Declared before the pump, which is built on its context and so has to be destroyed first.
    net::EventLoop loop;
    GlibPump pump{loop.context()};
    std::vector<guint> sources;
};

TEST_F(GlibPumpTest, TimeoutsRunBesideAsioTimers) {
    int glib_ticks = 0;
    sources.push_back(g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            ++*static_cast<int*>(data);
            return G_SOURCE_CONTINUE;
        },
        &glib_ticks));
    pump.wake();  // attached outside a dispatch
    int asio_ticks = 0;
    asio::steady_timer timer(loop.context());
    std::function<void()> tick = [&] {
        timer.expires_after(15ms);
        timer.async_wait([&](const asio::error_code& ec) {
            // A cancelled wait ends here with an error, before any captured local is touched or
            // the timer set again.
            if (ec) return;
            ++asio_ticks;
            tick();
        });
    };
    tick();
    run_until(loop, [&] { return glib_ticks >= 5 && asio_ticks >= 5; });
    EXPECT_GE(glib_ticks, 5);
    EXPECT_GE(asio_ticks, 5);
    timer.cancel();
}

TEST_F(GlibPumpTest, DescriptorWatchesFireAndStayLevelTriggered) {
    Pipe pipe;
    std::string got;
    struct Reader {
        int fd;
        std::string* got;
    } reader{pipe.fds[0], &got};
    // One byte per call: what is left must bring the watch back without a new write.
    sources.push_back(g_unix_fd_add(
        pipe.fds[0], G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
            auto* r = static_cast<Reader*>(data);
            char c;
            if (::read(r->fd, &c, 1) == 1) r->got->push_back(c);
            return G_SOURCE_CONTINUE;
        },
        &reader));
    pump.wake();
    asio::steady_timer later(loop.context(), 30ms);
    later.async_wait([&](const asio::error_code&) { pipe.put("abc"); });
    run_until(loop, [&] { return got.size() == 3; });
    EXPECT_EQ(got, "abc");
    pipe.put("d");  // written outside any handler
    run_until(loop, [&] { return got.size() == 4; });
    EXPECT_EQ(got, "abcd");
}

TEST_F(GlibPumpTest, IdleProgramRunsNoRounds) {
    loop.run_for(50);  // settle
    const uint64_t before = pump.rounds();
    loop.run_for(300);
    // One stray round is allowed; a pump that polled every 10 ms would count about 30 in these 300
    // ms.
    EXPECT_LE(pump.rounds() - before, 1u);
}

TEST_F(GlibPumpTest, WakeLetsASourceAddedOutsideADispatchRun) {
    loop.run_for(30);
    // Without the wake the waiting round never learns of the new time-out.
    int early = 0;
    sources.push_back(g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
            ++*static_cast<int*>(data);
            return G_SOURCE_CONTINUE;
        },
        &early));
    loop.run_for(100);
    // Ten intervals of the source have passed without a single tick.
    EXPECT_EQ(early, 0);
    pump.wake();
    run_until(
        loop, [&] { return early > 0; }, 1000);
    EXPECT_GT(early, 0);

    bool ran = false;
    asio::steady_timer later(loop.context(), 20ms);
    later.async_wait([&](const asio::error_code&) {
        // Attached on the owning thread: GLib itself does not wake the waiting round.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                *static_cast<bool*>(data) = true;
                return G_SOURCE_REMOVE;
            },
            &ran, nullptr);
        pump.wake();
    });
    run_until(
        loop, [&] { return ran; }, 1000);
    EXPECT_TRUE(ran);
}

TEST_F(GlibPumpTest, NothingIsDispatchedAfterStop) {
    int ticks = 0;
    sources.push_back(g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
            ++*static_cast<int*>(data);
            return G_SOURCE_CONTINUE;
        },
        &ticks));
    pump.wake();
    run_until(loop, [&] { return ticks > 0; });
    pump.stop();
    const int at_stop = ticks;
    loop.run_for(100);
    EXPECT_EQ(ticks, at_stop);
    // The source stayed attached while the pump was stopped, so it ticks again without a new
    // wake().
    pump.start();  // and it can start again
    run_until(loop, [&] { return ticks > at_stop; });
    EXPECT_GT(ticks, at_stop);
}

}  // namespace
}  // namespace desktop
