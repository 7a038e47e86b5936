/*
 * Drives a metrics endpoint through loopback connections while the test itself turns the event
 * loop. The fixture opens the endpoint on port 0, so the system picks a free port, and the tests
 * read it back through port(). A request is answered only while the loop runs, so ask sends first
 * and then polls the peer inside the condition given to run_until. The last test does without the
 * fixture, as it is about opens that give no endpoint.
 */
#include "metrics/endpoint.h"

#include "net/loopback_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using testing_net::LoopbackClient;
using testing_net::run_until;

struct EndpointTest : ::testing::Test {
    net::EventLoop loop;
    int scrapes = 0;
    std::vector<std::string> log;
    // Declared last so that it is destroyed first, while the loop, the counter and the log that
    // its callbacks use still exist.
    std::unique_ptr<metrics::Endpoint> endpoint;

    void SetUp() override {
        metrics::Endpoint::Pages pages;
        pages.metrics = [this](metrics::TextWriter& out) {
            // Raised before it is written, so the first scrape reads 1. The count also shows that
            // the status page and the refused requests never run this callback.
            ++scrapes;
            out.counter("test_scrapes_total", "Scrapes so far.", static_cast<uint64_t>(scrapes));
        };
        pages.status = [] { return metrics::status_page("Test <page>", "<p>body</p>"); };
        endpoint = metrics::open_endpoint(loop, "127.0.0.1:0", std::move(pages),
                                          [this](const std::string& t) { log.push_back(t); });
        ASSERT_TRUE(endpoint);
        ASSERT_GT(endpoint->port(), 0);
    }

    // Sends a request and reads until the whole answer (head and Content-Length bytes) is in.
    std::string ask(LoopbackClient& peer, const std::string& request) {
        // A kept connection gathers its answers in one buffer, so this answer starts where the
        // earlier ones ended. Searching from the front would find an old head again.
        const size_t before = peer.received().size();
        EXPECT_TRUE(peer.send(request));
        std::string answer;
        const bool done = run_until(loop, [&] {
            peer.read_available();
            answer = peer.received().substr(before);
            const size_t head_end = answer.find("\r\n\r\n");
            if (head_end == std::string::npos) return false;
            const size_t at = answer.find("Content-Length: ");
            // A match behind the head is body text and does not count. Without a length, the
            // answer ends when the connection does.
            if (at == std::string::npos || at > head_end) return peer.closed();
            // The 16 skips "Content-Length: " itself. With the head ending at 100 and a length of
            // 20, the answer is whole at 124 bytes, 4 of them the blank line.
            const size_t length = std::stoul(answer.substr(at + 16));
            return answer.size() >= head_end + 4 + length;
        });
        EXPECT_TRUE(done) << answer;
        return answer;
    }
};

TEST_F(EndpointTest, AnswersMetricsStatusAndNothingElseOnOneKeptConnection) {
    LoopbackClient peer(static_cast<uint16_t>(endpoint->port()));
    const std::string ka = " HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n";

    std::string a = ask(peer, "GET /metrics" + ka);
    EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a;
    EXPECT_NE(a.find("text/plain; version=0.0.4"), std::string::npos) << a;
    EXPECT_NE(a.find("\ntest_scrapes_total 1\n"), std::string::npos) << a;
    EXPECT_NE(a.find("\nprocess_resident_memory_bytes "), std::string::npos) << a;
    EXPECT_NE(a.find("\nprocess_open_fds "), std::string::npos) << a;
    EXPECT_NE(a.find("\n# TYPE vintor_event_loop_lag_seconds histogram\n"), std::string::npos);

    a = ask(peer, "GET /metrics?x=1" + ka);
    EXPECT_NE(a.find("\ntest_scrapes_total 2\n"), std::string::npos) << a;

    a = ask(peer, "GET /status" + ka);
    EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a;
    EXPECT_NE(a.find("text/html"), std::string::npos);
    EXPECT_NE(a.find("<title>Test &lt;page&gt;</title>"), std::string::npos) << a;
    EXPECT_NE(a.find("<p>body</p>"), std::string::npos);

    a = ask(peer, "GET /data" + ka);
    EXPECT_EQ(a.rfind("HTTP/1.1 404 ", 0), 0u) << a;
    a = ask(peer,
            "POST /metrics HTTP/1.1\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nab");
    EXPECT_EQ(a.rfind("HTTP/1.1 405 ", 0), 0u) << a;
    EXPECT_EQ(scrapes, 2);
    EXPECT_FALSE(peer.closed());
}

TEST_F(EndpointTest, ClosesAConnectionThatDoesNotAskToBeKept) {
    LoopbackClient peer(static_cast<uint16_t>(endpoint->port()));
    // Neither an HTTP/1.1 version nor a keep-alive header asks for the connection to stay. The
    // close is awaited separately, since the answer may be complete before it arrives.
    const std::string a = ask(peer, "GET /metrics HTTP/1.0\r\n\r\n");
    EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a;
    EXPECT_TRUE(run_until(loop, [&] {
        peer.read_available();
        return peer.closed();
    }));
}

TEST_F(EndpointTest, MeasuresTheLoopsLagWhileItRuns) {
    EXPECT_TRUE(run_until(
        loop, [&] { return endpoint->loop_lag().count() >= 2; }, 10000));
}

TEST(EndpointOpen, NothingListensWithoutAnAddressAndABadOneIsLogged) {
    net::EventLoop loop;
    std::vector<std::string> log;
    const auto to_log = [&](const std::string& t) { log.push_back(t); };
    EXPECT_EQ(metrics::open_endpoint(loop, "", {}, to_log), nullptr);
    EXPECT_EQ(metrics::open_endpoint(loop, "  ", {}, to_log), nullptr);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(metrics::open_endpoint(loop, "9101", {}, to_log), nullptr);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("is no host:port"), std::string::npos) << log[0];
    // This text has the form of host and port, so it gets past the check that stopped "9101" and
    // fails at listening, with another message.
    EXPECT_EQ(metrics::open_endpoint(loop, "not-an-address:0", {}, to_log), nullptr);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[1].find("cannot listen on metrics address"), std::string::npos) << log[1];
}

}  // namespace
